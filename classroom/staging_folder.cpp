#include "classroom/staging_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/full_fsync.hpp"
#include "base/unique_fd.hpp"
#include "classroom/container_exec.hpp"
#include "classroom/container_names.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace classroom {

namespace {

using namespace std::chrono_literals;

// The record is the launcher's own file: a link in its place (symbolic, or a second name
// of another file) is refused before a byte of what it points to is cut, so neither
// O_TRUNC at the open nor a truncation of any file but a plain one of our own.
base::error writeRecord() {
  const std::string path = runtime::stagingRecordPath();
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::systemError(texts::couldNotWriteFile(path), errno);
  base::UniqueFd record(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::systemError(texts::couldNotWriteFile(path), errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return base::systemError(texts::couldNotWriteFile(path), EMLINK);
  }
  if (::ftruncate(fd, 0) != 0) return base::systemError(texts::couldNotWriteFile(path), errno);
  const std::string text = fmt::format("{}:{}\n", kContainer, kStagingDir);
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return base::systemError(texts::couldNotWriteFile(path), errno);
  }
  // A power cut during the copy leaves the folder too: the record must outlast it.
  if (base::error e = base::fullFsync(fd)) return wrap(e, texts::couldNotWriteFile(path));
  return {};
}

bool recordExists() {
  return ::access(runtime::stagingRecordPath().c_str(), F_OK) == 0;
}

base::error removeFolderThenRecord() {
  if (base::error e = inContainer(60s, {"rm", "-rf", kStagingDir})) return e;
  if (::unlink(runtime::stagingRecordPath().c_str()) != 0 && errno != ENOENT) {
    return base::systemError(texts::couldNotRemovePath(runtime::stagingRecordPath()), errno);
  }
  return {};
}

}  // namespace

base::error stagingFolder::make() {
  if (base::error e = writeRecord()) return e;
  // One command, not two: each is a round trip into the machine, and the stick waits.
  return inContainer(60s,
                     {"sh", "-c", R"sh(rm -rf -- "$1" && mkdir -p -- "$1")sh", "sh", kStagingDir});
}

base::error stagingFolder::remove() {
  return removeFolderThenRecord();
}

void removeLeftStaging() {
  if (!recordExists()) return;
  runtime::logLine(texts::leftStagingRemoved(kStagingDir));
  if (base::error e = removeFolderThenRecord()) {
    runtime::logLine(texts::couldNotRemove(kStagingDir, e));
  }
}

}  // namespace classroom
