#pragma once

#include <string>

namespace runtime {

// The current local time formatted with strftime's `format`.
std::string localTimeText(const char* format);

}  // namespace runtime
