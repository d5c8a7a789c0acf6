#include "classroom/package_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "texts/texts.hpp"

namespace classroom {

namespace {

// Large enough that the system's read-ahead keeps a stick or a disk busy, small enough
// to stay in the processor's cache while it is hashed.
constexpr size_t kReadSize = 256 * 1024;
// How far the reading runs ahead of the hash and the command: 16 MiB, a tenth of a
// second of a stick, enough to keep it busy through the start of the command it feeds
// and the pauses of its pipe, while memory stays flat.
constexpr size_t kPiecesAhead = 64;

}  // namespace

packageStream::packageStream(base::UniqueFd fd, std::string name, int64_t bytes, std::string sha256,
                             bool walkArchive)
    : name_(std::move(name)),
      bytes_(bytes),
      sha256_(std::move(sha256)),
      walk_(walkArchive),
      reader_(std::move(fd), bytes, kReadSize, kPiecesAhead) {}

base::error packageSource::silenceError() const {
  return base::newError(texts::packageSilent());
}

packageFileRead::packageFileRead(base::UniqueFd fd, std::string cannotRead)
    : fd_(std::move(fd)), cannotRead_(std::move(cannotRead)), buf_(16384) {}

bridge::inputSource::piece packageFileRead::next() {
  ssize_t got;
  do {
    got = ::read(fd_.get(), buf_.data(), buf_.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return {.err = base::systemError(cannotRead_, errno)};
  if (got == 0) return {.end = true};
  return {.bytes = std::string_view(buf_.data(), static_cast<size_t>(got))};
}

base::error packageStream::fail(base::error e) {
  failed_ = true;
  failure_ = e;
  return e;
}

bridge::inputSource::piece packageStream::next() {
  if (failed_) return {.err = failure_};
  if (verified_.load(std::memory_order_relaxed)) return {.end = true};
  std::string_view fresh;
  if (read_ < bytes_) {
    // Never past the size pakke.json gives: what lies beyond is not the file it names.
    const readAhead::taken got = reader_.next();
    if (got.err) return {.err = fail(base::systemError(texts::couldNotReadNamed(name_), got.err))};
    if (got.end) {
      return {.err = fail(base::newError(texts::readNotAsIndexSays(name_, read_, bytes_)))};
    }
    fresh = got.bytes;
  }
  read_ += static_cast<int64_t>(fresh.size());
  hash_.update(fresh);
  const bool last = read_ == bytes_;
  size_t hold = 0;
  if (walk_) {
    if (base::error e = archive_.feed(fresh))
      return {.err = fail(wrap(e, texts::quotedName(name_)))};
    if (last) {
      if (base::error e = archive_.finish())
        return {.err = fail(wrap(e, texts::quotedName(name_)))};
    }
    hold = archive_.heldBack();
  }
  if (last) {
    if (hash_.hexDigest() != sha256_) {
      return {.err = fail(base::newError(texts::contentNotAsIndexSays(name_)))};
    }
    verified_.store(true, std::memory_order_release);
  }
  // What may go on: what was held back before, and this piece, less the header the walk
  // has not judged yet.
  if (carry_.empty() && hold <= fresh.size()) {
    carry_.assign(fresh.substr(fresh.size() - hold));
    return {.bytes = fresh.substr(0, fresh.size() - hold)};
  }
  out_.assign(carry_);
  out_.append(fresh);
  carry_.assign(std::string_view(out_).substr(out_.size() - hold));
  out_.resize(out_.size() - hold);
  return {.bytes = out_};
}

}  // namespace classroom
