// Checking a package file against pakke.json: its size, then its SHA-256 read straight
// through at the speed of the disk, never held in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace classroom {

// What else looks at each piece as it is read (the model's archive check); an error
// stops the reading.
using pieceInspector = std::function<base::error(std::string_view piece)>;

// Reads `fd` from its start to its end. Fails when it holds other than `bytes` bytes
// (also when it changes length while it is read), when reading fails (a stick pulled
// out), or when its SHA-256 is not `sha256`. `name` is for the messages.
base::error checkFile(int fd, std::string_view name, int64_t bytes, std::string_view sha256,
                      const pieceInspector& inspect = {});

// The SHA-256 of everything readable from `fd` from where it stands, and the byte count.
struct [[nodiscard]] fileSum {
  std::string sha256;
  int64_t bytes = 0;
  base::error err;
};
fileSum sumOfFile(int fd);

}  // namespace classroom
