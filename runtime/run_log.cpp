#include "runtime/run_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "runtime/local_time.hpp"
#include "runtime/version.hpp"

namespace runtime {

namespace {

base::UniqueFd& logFd() {
  static base::UniqueFd fd;
  return fd;
}

// Write errors are ignored: a log that cannot be written must not stop the launcher.
void writeWhole(std::string_view text) {
  int fd = logFd().get();
  if (fd < 0) return;
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace

bool openRunLog(const std::string& path) {
  // Non-blocking, so that a FIFO (or a device) someone put at the path cannot hold up
  // the start; only a regular file is kept as the log.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return false;
  base::UniqueFd owner(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  logFd() = std::move(owner);
  return true;
}

void closeRunLog() {
  logFd().reset();
}

bool runLogOpen() {
  return static_cast<bool>(logFd());
}

void writeRunHeader() {
  writeWhole(fmt::format("\n===== {} {} – {} =====\n", kProductName, kVersion,
                         localTimeText("%Y-%m-%d %H:%M:%S")));
}

void logged::writeLine(std::string_view text) {
  if (!runLogOpen()) return;
  writeWhole(fmt::format("{}  {}\n", localTimeText("%H:%M:%S"), text));
}

void logLine(std::string_view text) {
  if (!runLogOpen()) return;
  logged::writeLine(base::escapeControls(text));
}

}  // namespace runtime

namespace runtime {
int runLogDescriptor() {
  return logFd().get();
}
}  // namespace runtime
