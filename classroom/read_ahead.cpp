#include "classroom/read_ahead.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

namespace classroom {

// What the reader and the taker share. The pieces form a ring: the taker holds the one
// at `head` (once it has taken it), the reader fills the one after the last filled. A
// piece belongs to one side at a time, handed over under the lock.
struct readAhead::shared {
  shared(base::UniqueFd file, int64_t total, size_t size, size_t count)
      : fd(std::move(file)), bytes(total), pieceSize(size), pieces(count), sizes(count, 0) {}

  base::UniqueFd fd;
  const int64_t bytes;
  const size_t pieceSize;
  std::vector<std::vector<char>> pieces;  // each made when first read into: a small file
                                          // takes no more than its size
  std::vector<size_t> sizes;

  std::mutex m;
  std::condition_variable cv;
  size_t head = 0;     // the oldest piece not given back by the taker
  size_t filled = 0;   // pieces read and not given back, the taker's own among them
  bool held = false;   // the taker holds the piece at head
  int64_t asked = 0;   // bytes read so far
  bool ended = false;  // nothing more will be read: all of it, the file's end, or err
  int err = 0;
  bool stop = false;     // the taker has gone
  bool reading = false;  // a read is under way on the reader's thread

  // One read into the piece at `slot`; false once reading is over.
  bool readInto(size_t slot, std::unique_lock<std::mutex>& lock) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(bytes - asked, static_cast<int64_t>(pieceSize)));
    reading = true;
    lock.unlock();
    if (pieces[slot].size() < want) pieces[slot].resize(want);
    ssize_t got;
    do {
      got = ::read(fd.get(), pieces[slot].data(), want);
    } while (got < 0 && errno == EINTR);
    const int readErr = got < 0 ? errno : 0;
    lock.lock();
    reading = false;
    if (stop) return false;
    if (got > 0) {
      sizes[slot] = static_cast<size_t>(got);
      ++filled;
      asked += got;
    }
    if (got <= 0 || asked == bytes) {
      ended = true;
      err = readErr;
    }
    return !ended;
  }

  void readAll() {
    std::unique_lock<std::mutex> lock(m);
    while (!ended && !stop) {
      cv.wait(lock, [&] { return stop || filled < pieces.size(); });
      if (stop) break;
      const bool more = readInto((head + filled) % pieces.size(), lock);
      cv.notify_all();
      if (!more) break;
    }
  }
};

readAhead::readAhead(base::UniqueFd fd, int64_t bytes, size_t pieceSize, size_t pieces)
    : state_(
          std::make_shared<shared>(std::move(fd), bytes, pieceSize, std::max<size_t>(pieces, 1))) {
  if (bytes <= 0) {
    state_->ended = true;
    return;
  }
  try {
    reader_ = std::thread([state = state_] { state->readAll(); });
  } catch (const std::system_error&) {
    // No thread to be had: each piece is read when it is asked for, as a plain read.
  }
}

readAhead::~readAhead() {
  if (!reader_.joinable()) return;
  bool reading;
  {
    std::lock_guard<std::mutex> g(state_->m);
    state_->stop = true;
    reading = state_->reading;
  }
  state_->cv.notify_all();
  // A reader waiting for room sees the stop at once. One inside a read may never return
  // (a share that stopped answering): it holds the state itself, and is left to end
  // whenever its read does.
  if (reading) {
    reader_.detach();
  } else {
    reader_.join();
  }
}

readAhead::taken readAhead::next() {
  shared& s = *state_;
  std::unique_lock<std::mutex> lock(s.m);
  if (s.held) {
    s.held = false;
    s.head = (s.head + 1) % s.pieces.size();
    --s.filled;
    s.cv.notify_all();  // room for the reader
  }
  if (!reader_.joinable() && s.filled == 0 && !s.ended) (void)s.readInto(s.head, lock);
  s.cv.wait(lock, [&] { return s.filled > 0 || s.ended; });
  if (s.filled == 0) return {.end = s.err == 0, .err = s.err};
  s.held = true;
  return {.bytes = std::string_view(s.pieces[s.head].data(), s.sizes[s.head])};
}

}  // namespace classroom
