#include "runtime/free_space_choice.hpp"

namespace runtime {

std::optional<uint64_t> chooseFreeSpace(const volumeSpaceFigures& figures) {
  const std::optional<uint64_t> candidates[] = {
      figures.importantUsage && *figures.importantUsage >= 0
          ? std::optional<uint64_t>(static_cast<uint64_t>(*figures.importantUsage))
          : std::nullopt,
      figures.available && *figures.available >= 0
          ? std::optional<uint64_t>(static_cast<uint64_t>(*figures.available))
          : std::nullopt,
      figures.statfsBytes};
  std::optional<uint64_t> zero;
  for (const std::optional<uint64_t>& c : candidates) {
    if (!c) continue;
    if (*c > 0) return c;
    zero = 0;
  }
  return zero;
}

}  // namespace runtime
