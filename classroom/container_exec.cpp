#include "classroom/container_exec.hpp"

#include "base/text.hpp"
#include "classroom/container_names.hpp"

namespace classroom {

namespace {

// What tar runs for each entry, the entry's bytes on its standard input and its name in
// TAR_FILENAME (GNU tar's --to-command; the image has Ubuntu's tar, coreutils and sh).
// tee writes the file and hands the same bytes to sha256sum. A tee that fails (a full
// volume) puts its status into what is summed, so that sum can never be the blob's: sh
// without pipefail would otherwise hide it behind sha256sum's success.
constexpr const char* kWriteAndSum =
    R"sh(mkdir -p -- "$(dirname -- "$TAR_FILENAME")" && )sh"
    R"sh(s=$( { tee -- "$TAR_FILENAME" || echo "$?"; } | sha256sum ) && )sh"
    R"sh(printf '%s  %s\n' "${s%% *}" "$TAR_FILENAME")sh";

// Records of 1 MiB (2048 blocks) rather than tar's 10 KiB: each entry's bytes reach tee in
// large writes, which cut the unpacking's processor time by a quarter to a third here.
// Reading its standard input, tar takes short reads as they come, and a last record cut
// short.
constexpr const char* kRecordBlocks = "2048";

// Sum lines are short and few (the manifest and its blobs): more than this is not ours.
constexpr size_t kMaxSumOutput = 64 * 1024;

}  // namespace

base::error inContainer(bridge::timeLimit limit, std::vector<std::string> command,
                        const bridge::progressTick& tick) {
  command.insert(command.begin(), {"exec", kContainer});
  return bridge::run(limit, kPodman, command, tick).err;
}

std::vector<std::string> unpackHashingCommand(std::string_view dir) {
  return {"exec",        "-i",  "-w", std::string(dir),
          kContainer,    "tar", "-x", "-b",
          kRecordBlocks, "-f",  "-",  fmt::format("--to-command={}", kWriteAndSum)};
}

bridge::cmdResult unpackHashing(bridge::timeLimit limit, std::string_view dir,
                                std::shared_ptr<bridge::inputSource> source,
                                const bridge::progressTick& tick) {
  std::string sums;
  bridge::commandStreams streams{.source = std::move(source),
                                 .onData = [&sums](std::string_view piece) {
                                   sums.append(piece);
                                   return sums.size() <= kMaxSumOutput;
                                 }};
  bridge::cmdResult r =
      bridge::runStreaming(limit, kPodman, unpackHashingCommand(dir), streams, tick);
  r.output = std::move(sums);
  return r;
}

}  // namespace classroom
