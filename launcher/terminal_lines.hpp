// The commands IT runs from Terminal or a management script speak in lines on standard
// output and standard error, never in dialogs.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "launcher/single_instance.hpp"

namespace launcher {

// `text` without its control characters (base::withoutControls) and a line feed,
// written whole to `fd` (1 or 2); a reader that went away is no error: nothing can be
// done about it.
void writeLine(int fd, std::string_view text);

// A line of IT's commands: to standard output, and into the log, where IT reads it later.
void sayLine(std::string_view line);

// What each of IT's commands begins with: the start-up a launch has, then the launcher's
// lock, so no launch runs meanwhile. Nothing when another launcher holds the lock; that
// is said on standard error.
std::optional<instanceLock> startCommand();

// Logs "FEIL: " and the error, writes its message on standard error, and gives the
// command's exit status, 1.
int commandFailed(const base::error& err);

}  // namespace launcher
