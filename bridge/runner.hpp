// Running one external command to completion under a time limit, with everything it
// prints captured, and its failure turned into a value that keeps the details.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
// of a command that has exited while a descendant still holds the pipe. The latter
// ends at the time limit too: once the command is reaped, its exit status decides, a
// limit that falls in that wait makes no time-out, and nothing of it is signalled.
inline constexpr std::chrono::milliseconds kOutputDrainBound{2000};

// How much of a command's output is kept: its last 1 MiB (from the start of a
// character). A command may print without end, a line of 200,000 characters or an hour
// of progress bars; the message, the advice and the log need only the end, and the
// launcher's memory must not grow with it. run() logs how many bytes were left out.
inline constexpr size_t kOutputKeptBytes = 1024 * 1024;

// A sign of life while a command runs: `onTick` is called on the caller's thread every
// `interval` after the command started, with the time since then, for as long as it
// runs; never for a command that ends sooner. Without an onTick, or with an interval
// of zero, nothing is called. The time limit counts on meanwhile.
struct progressTick {
  std::chrono::steady_clock::duration interval{};
  std::function<void(std::chrono::steady_clock::duration sinceStart)> onTick;
};

cmdResult runQuiet(timeLimit limit, std::string_view program, const std::vector<std::string>& args,
                   const progressTick& tick = {});
// As runQuiet, and logs "$ program args" and the trimmed output.
cmdResult run(timeLimit limit, std::string_view program, const std::vector<std::string>& args,
              const progressTick& tick = {});

// As run, with `additions` in the command's environment (see spawnCaptured). They are
// not logged: a proxy's password may be among them.
cmdResult runWith(timeLimit limit, std::string_view program, const std::vector<std::string>& args,
                  const environmentAdditions& additions, const progressTick& tick = {});

// What the launcher itself writes to a command's stdin, one piece at a time: the bytes a
// check looks at as they pass are then the very bytes the command gets. The runner asks
// for each piece on a thread of its own, which owns the source (shared) for as long as it
// runs: a read from a share that stopped answering may never return, and the command
// must be able to end without it.
class inputSource {
 public:
  struct piece {
    std::string_view bytes{};  // valid until the next call
    bool end = false;          // nothing more: the command's stdin is closed
    base::error err{};         // stop: the command is killed and fails with this error
  };
  virtual ~inputSource() = default;
  virtual piece next() = 0;
  // How long one call of next() may take; past it the command is killed and fails with
  // silenceError(). Zero: no bound.
  virtual std::chrono::steady_clock::duration silenceLimit() const { return {}; }
  virtual base::error silenceError() const;
};

// Every piece of `source` to `onPiece`, with the bounds a command fed from it has: a
// read that outlasts the source's silenceLimit() ends the drain with its silenceError()
// (the read is left to its thread, which lets go of the source once it returns and hands
// nothing on), and `tick` gives signs of life meanwhile, on the caller's thread. The
// source's error, or the first onPiece returns, ends it too. For a file of the launcher's
// own making from a share or a stick: no command in between.
base::error drainSource(const std::shared_ptr<inputSource>& source,
                        const std::function<base::error(std::string_view piece)>& onPiece,
                        const progressTick& tick = {});

// A command that reads a file and writes data rather than words: `input` (open for
// reading; -1 for /dev/null) is its stdin, or `source` writes it through a pipe, and its
// stdout goes to `onData` piece by piece, on the runner's waiter thread, never kept; only
// stderr is captured for the message. When onData returns false the command is killed at
// once, and fails. Without an onData, stdout is captured with stderr, as run() does.
// A command fed by a source succeeds only when the source has come to its end without an
// error: a command that ends sooner leaves the rest to be read (and discarded), so that
// whatever the source computes over its bytes covers all of them.
struct commandStreams {
  int input = -1;
  std::shared_ptr<inputSource> source{};
  std::function<bool(std::string_view piece)> onData{};
};

// As run (logged the same way), with the streams above.
cmdResult runStreaming(timeLimit limit, std::string_view program,
                       const std::vector<std::string>& args, const commandStreams& streams,
                       const progressTick& tick = {});

// For the desktop tools, which wait on the user: no time limit.
cmdResult runUnlimited(std::string_view program, const std::vector<std::string>& args,
                       stderrTo errors);

}  // namespace bridge
