// The SHA-256 of a file read straight through at the speed of the disk, never held in
// memory: what the package's maker writes into pakke.json.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace classroom {

// The SHA-256 of everything readable from `fd` from where it stands, and the byte count.
struct [[nodiscard]] fileSum {
  std::string sha256;
  int64_t bytes = 0;
  base::error err;
};
fileSum sumOfFile(int fd);

}  // namespace classroom
