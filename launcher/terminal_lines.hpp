// The commands IT runs from Terminal or a management script speak in lines on standard
// output and standard error, never in dialogs.
#pragma once

#include <string_view>

namespace launcher {

// `text` and a line feed, written whole to `fd` (1 or 2); a reader that went away is no
// error: nothing can be done about it.
void writeLine(int fd, std::string_view text);

}  // namespace launcher
