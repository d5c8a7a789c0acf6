#include "launcher/terminal_lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text.hpp"
#include "launcher/startup.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace launcher {

void writeLine(int fd, std::string_view text) {
  // A server's or a command's words may be in it: no escape sequence of theirs reaches
  // IT's terminal, as none reaches the log.
  std::string line = base::withoutControls(text) + "\n";
  for (size_t at = 0; at < line.size();) {
    ssize_t n = ::write(fd, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads it any more: nothing to be done
    at += static_cast<size_t>(n);
  }
}

void sayLine(std::string_view line) {
  runtime::logf("{}", line);
  writeLine(1, line);
}

std::optional<instanceLock> startCommand() {
  prepareStartup();
  instanceLock lock = singleInstance();
  if (!lock.mayRun) {
    writeLine(2, texts::makerAlreadyRunning());
    return std::nullopt;
  }
  return lock;
}

int commandFailed(const base::error& err) {
  runtime::logf(texts::failureLogLine, err);
  writeLine(2, err.message());
  return 1;
}

}  // namespace launcher
