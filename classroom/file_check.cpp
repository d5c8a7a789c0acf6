#include "classroom/file_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "classroom/sha256.hpp"
#include "texts/texts.hpp"

namespace classroom {

namespace {

// Large enough that the system's read-ahead keeps a stick or a disk busy, small enough
// to stay in the processor's cache while it is hashed.
constexpr size_t kReadSize = 256 * 1024;

// Feeds every piece of `fd` to `onPiece`; the count of bytes, or an error.
base::error readThrough(int fd, int64_t& total,
                        const std::function<base::error(std::string_view)>& onPiece) {
  std::vector<char> buf(kReadSize);
  total = 0;
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::systemError(texts::couldNotRead(), errno);
    if (got == 0) return {};
    total += got;
    if (base::error e = onPiece(std::string_view(buf.data(), static_cast<size_t>(got)))) return e;
  }
}

}  // namespace

base::error checkFile(int fd, std::string_view name, int64_t bytes, std::string_view sha256sum,
                      const pieceInspector& inspect) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return base::systemError(texts::couldNotReadNamed(name), errno);
  }
  if (static_cast<int64_t>(st.st_size) != bytes) {
    return base::newError(texts::sizeNotAsIndexSays(name, static_cast<int64_t>(st.st_size), bytes));
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return base::systemError(texts::couldNotReadNamed(name), errno);
  }
  classroom::sha256 hash;
  int64_t total = 0;
  base::error err = readThrough(fd, total, [&](std::string_view piece) -> base::error {
    // Never past the size pakke.json gives: a file that grows is not the one checked.
    if (total > bytes) return base::newError(texts::grewWhileRead());
    hash.update(piece);
    return inspect ? inspect(piece) : base::error();
  });
  if (err) return wrap(err, texts::quotedName(name));
  if (total != bytes) {
    return base::newError(texts::readNotAsIndexSays(name, total, bytes));
  }
  if (hash.hexDigest() != sha256sum) {
    return base::newError(texts::contentNotAsIndexSays(name));
  }
  return {};
}

fileSum sumOfFile(int fd) {
  fileSum out;
  classroom::sha256 hash;
  out.err = readThrough(fd, out.bytes, [&](std::string_view piece) {
    hash.update(piece);
    return base::error();
  });
  if (!out.err) out.sha256 = hash.hexDigest();
  return out;
}

}  // namespace classroom
