// Reading a test seam's file (built everywhere but on a Mac): whole, bounded, a regular
// file only, so a seam named wrongly fails with one error instead of hanging or filling
// memory.
#pragma once

#include <string>

#include "base/error.hpp"

namespace runtime {

// Far more than any settings; a bigger file is no such dictionary.
inline constexpr long kMaxSeamBytes = 16 * 1024 * 1024;

// The file's bytes into `out`; `notSuch` is the error when it is no regular file or
// larger than kMaxSeamBytes.
base::error readSeamFile(const std::string& path, std::string& out, const std::string& notSuch);

}  // namespace runtime
