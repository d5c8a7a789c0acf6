#include "base/replaced_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/full_fsync.hpp"
#include "texts/texts.hpp"

namespace base {

namespace {

std::string folderOf(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

replacedFile::replacedFile(std::string target, mode_t mode, bool exactMode)
    : target_(std::move(target)), tmp_(target_ + ".tmp"), mode_(mode), exactMode_(exactMode) {}

replacedFile::~replacedFile() {
  discard();
}

error replacedFile::open() {
  // Whatever is at the temporary path goes first: written through, a link left there
  // would aim the new bytes at another file, and the rename would then put the link
  // itself in the target's place. The new file must then be ours alone, made by this open.
  if (::unlink(tmp_.c_str()) != 0 && errno != ENOENT) {
    int e = errno;
    // Not ours to remove. macOS says EPERM for a directory, which tells less.
    struct stat st;
    if (::lstat(tmp_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) e = EISDIR;
    return systemError(texts::couldNotCreateFile(tmp_), e);
  }
  int fd = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_);
  if (fd < 0) return systemError(texts::couldNotCreateFile(tmp_), errno);
  fd_.reset(fd);
  created_ = true;
  if (exactMode_ && ::fchmod(fd, mode_) != 0) {
    int e = errno;
    discard();
    return systemError(texts::couldNotCreateFile(tmp_), e);
  }
  return {};
}

error replacedFile::write(std::string_view piece) {
  while (!piece.empty()) {
    ssize_t n = ::write(fd_.get(), piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of nothing would loop for ever; the system gives no reason for it.
      int e = n < 0 ? errno : EIO;
      return systemError(texts::couldNotWriteFile(tmp_), e);
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

error replacedFile::commit() {
  if (error err = fullFsync(fd_.get())) {
    discard();
    return wrap(err, texts::couldNotWriteToDisk(tmp_));
  }
  // close() reports what the file system could only tell at the end (a full network
  // share, say). After EINTR the descriptor is gone either way, and the data is
  // already on disk.
  if (::close(fd_.release()) != 0 && errno != EINTR) {
    int e = errno;
    discard();
    return systemError(texts::couldNotCloseFile(tmp_), e);
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    int e = errno;
    discard();
    return systemError(texts::couldNotMoveFile(tmp_, target_), e);
  }
  created_ = false;
  // Makes the rename itself survive a power cut. The new file is in place already, and
  // some file systems refuse to sync a directory, so a failure here changes nothing.
  int dir = ::open(folderOf(target_).c_str(), O_RDONLY | O_CLOEXEC);
  if (dir >= 0) {
    UniqueFd owner(dir);
    (void)fullFsync(dir);
  }
  return {};
}

void replacedFile::discard() {
  fd_.reset();
  if (created_) ::unlink(tmp_.c_str());
  created_ = false;
}

error replaceFile(const std::string& path, std::string_view bytes, mode_t mode, bool exactMode) {
  replacedFile file(path, mode, exactMode);
  if (error e = file.open()) return e;
  if (error e = file.write(bytes)) return e;
  return file.commit();
}

}  // namespace base
