// Which of the system's figures for a volume's free space to go by. Finder's figure, the
// capacity "available for important use", counts what macOS would purge to make room, but
// is reported as 0, or not at all, on exFAT sticks, network shares and other external
// volumes; there the plain available capacity, or last statfs's, is the volume's room.
#pragma once

#include <cstdint>
#include <optional>

namespace runtime {

struct volumeSpaceFigures {
  std::optional<int64_t> importantUsage{};  // kCFURLVolumeAvailableCapacityForImportantUsageKey
  std::optional<int64_t> available{};       // kCFURLVolumeAvailableCapacityKey
  std::optional<uint64_t> statfsBytes{};    // f_bavail × f_bsize
};

// The first figure above 0 in that order; 0 when each says 0 (a full volume); none when
// none could be read. A negative figure is no figure.
std::optional<uint64_t> chooseFreeSpace(const volumeSpaceFigures& figures);

}  // namespace runtime
