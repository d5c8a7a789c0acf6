// Reading a test seam's file (built everywhere but on a Mac): whole, bounded, a regular
// file only, so a seam named wrongly fails with one error instead of hanging or filling
// memory.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/json_read.hpp"

namespace runtime {

// Far more than any settings; a bigger file is no such dictionary.
inline constexpr long kMaxSeamBytes = 16 * 1024 * 1024;

// The file's bytes into `out`; `notSuch` is the error when it is no regular file or
// larger than kMaxSeamBytes.
base::error readSeamFile(const std::string& path, std::string& out, const std::string& notSuch);

// The file as one JSON object: `member` reads (or skips) each member's value. An error for
// a file that cannot be read, is no JSON, not one object, or has more after it.
base::error readSeamObject(
    const std::string& path, const std::string& notSuch,
    const std::function<void(base::jsonReader&, const std::string& key)>& member);

}  // namespace runtime
