// Reading a small record of the launcher's own in its support folder (a date, a digest).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace runtime {

// The whole file, when it is a regular file of at most `maxBytes`, not reached through a
// link; nothing when it is missing or anything else. What stands in its place (a link, a
// FIFO, a device) is neither followed nor waited on.
std::optional<std::string> readRecordFile(const std::string& path, size_t maxBytes);

}  // namespace runtime
