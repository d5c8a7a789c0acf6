// IT's commands speak on standard output and standard error, never in dialogs.
#pragma once

#include <string_view>

namespace launcher {

// The text and a line feed on `fd`, written whole unless nobody reads it any more.
void writeLine(int fd, std::string_view text);

}  // namespace launcher
