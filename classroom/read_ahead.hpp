// A file read ahead of whoever takes its bytes, on a thread of its own, so that a stick
// or a share keeps giving while the taker hashes and writes what came before: a stick
// without read-ahead of its own idles for as long as each piece takes to pass on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "base/unique_fd.hpp"

namespace classroom {

class readAhead {
 public:
  // Reads `fd` from where it stands, `pieceSize` bytes a read at most, at most `pieces`
  // pieces ahead of the taker, and never past `bytes` in all: what lies beyond is not
  // asked for at all.
  readAhead(base::UniqueFd fd, int64_t bytes, size_t pieceSize, size_t pieces);
  // Stops reading. A read that has not returned (a share that stopped answering) is
  // left to its thread, which lets go of the descriptor and the pieces once it returns.
  ~readAhead();
  readAhead(const readAhead&) = delete;
  readAhead& operator=(const readAhead&) = delete;

  struct taken {
    std::string_view bytes{};  // the next bytes of the file; valid until the next call
    bool end = false;          // the file gave `bytes` in all, or ended sooner (none here)
    int err = 0;               // a read failed with this errno, after every byte before it
  };
  // Waits for the next piece. After an end or an error, every call says so again.
  taken next();

 private:
  struct shared;
  std::shared_ptr<shared> state_;
  std::thread reader_;  // not joinable: the pieces are read on the taker's thread
};

}  // namespace classroom
