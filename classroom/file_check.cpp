#include "classroom/file_check.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "classroom/sha256.hpp"
#include "texts/texts.hpp"

namespace classroom {

fileSum sumOfFile(int fd) {
  fileSum out;
  classroom::sha256 hash;
  // Large enough that the system's read-ahead keeps a disk busy, small enough to stay in
  // the processor's cache while it is hashed.
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      out.err = base::systemError(texts::couldNotRead(), errno);
      return out;
    }
    if (got == 0) break;
    out.bytes += got;
    hash.update(buf.data(), static_cast<size_t>(got));
  }
  out.sha256 = hash.hexDigest();
  return out;
}

}  // namespace classroom
