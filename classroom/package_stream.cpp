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

}  // namespace

packageStream::packageStream(base::UniqueFd fd, std::string name, int64_t bytes, std::string sha256,
                             bool walkArchive)
    : fd_(std::move(fd)),
      name_(std::move(name)),
      bytes_(bytes),
      sha256_(std::move(sha256)),
      walk_(walkArchive),
      buf_(kReadSize) {}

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
  const int64_t left = bytes_ - read_;
  ssize_t got = 0;
  if (left > 0) {
    // Never past the size pakke.json gives: what lies beyond is not the file it names.
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kReadSize));
    do {
      got = ::read(fd_.get(), buf_.data(), want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      return {.err = fail(base::systemError(texts::couldNotReadNamed(name_), errno))};
    }
    if (got == 0) {
      return {.err = fail(base::newError(texts::readNotAsIndexSays(name_, read_, bytes_)))};
    }
  }
  const std::string_view fresh(buf_.data(), static_cast<size_t>(got));
  read_ += got;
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
