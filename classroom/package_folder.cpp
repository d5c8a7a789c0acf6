#include "classroom/package_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/runner.hpp"
#include "classroom/folder_trust.hpp"
#include "classroom/package_stream.hpp"
#include "texts/texts.hpp"

namespace classroom {

namespace {

// Every local account of a Mac is in the group staff: what the group may change, any
// account may, so a package read is held to what the maker writes in.
base::error ownedByUs(int fd) {
  switch (ownershipOf(fd, S_IWGRP | S_IWOTH)) {
    case ownership::ours:
      return {};
    case ownership::otherMount:
      return base::newError(texts::volumeOfOtherUser());
    case ownership::othersMayWrite:
      return base::newError(texts::packageOthersMayChange());
    case ownership::otherOwner:
    case ownership::unknown:
      break;
  }
  return base::newError(texts::folderOfOtherUser());
}

}  // namespace

openedFile openInFolder(int dirFd, std::string_view name) {
  openedFile f;
  if (!isPlainFileName(name)) {
    f.err = base::newError(texts::notAFileInFolder(name));
    return f;
  }
  const std::string n(name);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer forever.
  int fd;
  do {
    fd = ::openat(dirFd, n.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP) {
      f.err = base::newError(texts::linkNotAFile(n));
    } else {
      f.err = base::systemError(texts::couldNotOpenNamed(n), e);
    }
    return f;
  }
  f.fd.reset(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    f.err = base::systemError(texts::couldNotReadNamed(n), errno);
    f.fd.reset();
    return f;
  }
  if (!S_ISREG(st.st_mode)) {
    f.err = base::newError(texts::notARegularFile(n));
  } else if (st.st_nlink != 1) {
    f.err = base::newError(texts::hardLinks(n));
  } else {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
      (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // a regular file never blocks anyway
    f.bytes = static_cast<int64_t>(st.st_size);
    return f;
  }
  f.fd.reset();
  return f;
}

readPackage readPackageAt(const std::string& dir) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    readPackage out;
    out.package.dir = dir;
    out.absent = errno == ENOENT || errno == ENOTDIR;
    out.err = base::systemError(texts::couldNotOpenFolder(), errno);
    return out;
  }
  return readPackageIn(base::UniqueFd(fd), dir);
}

readPackage readPackageIn(base::UniqueFd dirFd, const std::string& dir) {
  readPackage out;
  out.package.dir = dir;
  const int fd = dirFd.get();
  out.package.dirFd = std::move(dirFd);
  // What another account made or may change is not taken, wherever it lies: beside the
  // app in /Users/Shared anyone may create the folder.
  if (base::error e = ownedByUs(fd)) {
    out.err = e;
    return out;
  }
  openedFile index = openInFolder(fd, kIndexName);
  if (index.err) {
    out.err = index.err;
    return out;
  }
  if (base::error e = ownedByUs(index.fd.get())) {
    out.err = e;
    return out;
  }
  out.package.indexOnlyRoots = onlyRootMayChange(index.fd.get());
  if (static_cast<uint64_t>(index.bytes) > kMaxIndexBytes) {
    out.err = base::newError(texts::indexTooLarge(kMaxIndexBytes / 1024));
    return out;
  }
  // Read to the end, but never past the bound (the file may grow while it is read), and
  // with every package read's bound on a share that stops answering.
  std::string text;
  if (base::error e = bridge::drainSource(
          std::make_shared<packageFileRead>(std::move(index.fd), texts::couldNotReadIndex()),
          [&](std::string_view piece) {
            text.append(piece);
            if (text.size() > kMaxIndexBytes)
              return base::newError(texts::indexTooLarge(kMaxIndexBytes / 1024));
            return base::error();
          })) {
    out.err = e;
    return out;
  }
  if (text.empty()) {
    out.err = base::newError(texts::indexEmpty());
    return out;
  }
  decodedIndex d = decodePackageIndex(text);
  if (d.err) {
    out.err = d.err;
    return out;
  }
  out.package.index = std::move(d.index);
  return out;
}

}  // namespace classroom
