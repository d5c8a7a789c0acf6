// Running one external command to completion under a time limit, with everything it
// prints captured, and its failure turned into a value that keeps the details.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bridge/spawn.hpp"

namespace bridge {

// A command that ran and did not succeed. Found on an error's cause chain with
// base::findPayload<cmdError>.
struct cmdError {
  std::string cmd;     // program, a blank, the arguments joined with blanks
  int code = -1;       // exit status; -1 when ended by a signal
  std::string output;  // stdout and stderr as written, untrimmed

  // The head, then at most the last 6 lines of the trimmed output.
  std::string message() const;
};

struct [[nodiscard]] cmdResult {
  std::string output;
  base::error err;
};

using timeLimit = std::chrono::steady_clock::duration;

// How long the runner waits for a killed command's output to end, and for the output
// of a command that has exited while a descendant still holds the pipe.
inline constexpr std::chrono::milliseconds kOutputDrainBound{2000};

cmdResult runQuiet(timeLimit limit, std::string_view program, const std::vector<std::string>& args);
// As runQuiet, and logs "$ program args" and the trimmed output.
cmdResult run(timeLimit limit, std::string_view program, const std::vector<std::string>& args);

// For the desktop tools, which wait on the user: no time limit.
cmdResult runUnlimited(std::string_view program, const std::vector<std::string>& args,
                       stderrTo errors);

}  // namespace bridge
