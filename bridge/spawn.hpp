// Starting a child with a clean slate: its own process group, stdin from /dev/null,
// stdout (and optionally stderr) into one pipe, default signal handling, and no
// descriptor of ours but those.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace bridge {

struct [[nodiscard]] spawnedChild {
  pid_t pid = -1;
  base::UniqueFd output;  // read end of the child's stdout (+ stderr) pipe
  base::error err;        // the start failure's own text, when it did not start
  base::UniqueFd data;    // read end of stdout alone, when spawnStreaming gave it its own
};

enum class stderrTo { capture, discard };

// Variables given to one child on top of the launcher's own environment; each replaces
// an inherited one of the same name.
using environmentAdditions = std::vector<std::pair<std::string, std::string>>;

// `path` is already resolved; argv[0] is set to `path`. An addition whose name is empty
// or holds '=', or whose name or value holds a line break or a NUL, is left out: it
// would reach the child as another variable, or cut short.
spawnedChild spawnCaptured(const std::string& path, const std::vector<std::string>& args,
                           stderrTo errors, const environmentAdditions& additions = {});

// As spawnCaptured with stderr captured, but stdin is `input` (read from; -1 for
// /dev/null) and, with `ownDataPipe`, stdout goes to a pipe of its own (`data`), for a
// command whose output is data rather than words: a tar stream, say.
spawnedChild spawnStreaming(const std::string& path, const std::vector<std::string>& args,
                            int input, bool ownDataPipe);

// A pipe whose two ends are close-on-exec.
base::error makeCloexecPipe(base::UniqueFd& readEnd, base::UniqueFd& writeEnd);

}  // namespace bridge
