// What the user is shown when a stage fails: the error, advice where some fits, the
// pointer to the manual, and the offer to open the run log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace launcher {

// How much of a failure's message a dialog shows, in characters. A line of a command's
// output or a server's error may run to a megabyte: no one reads that in a dialog, and
// osascript cannot even be started with an argument that long. The log keeps it whole.
inline constexpr size_t kDialogMessageChars = 2000;

// The message (cut to kDialogMessageChars and ended with " …" when longer), then the
// advice that fits it, if any, then `repairOffer` when given, then the pointer to the
// manual.
std::string failureDialogText(const base::error& err, std::string_view repairOffer = {});

// Logs the failure, shows `text` with `buttons` (default "OK") and opens the log in
// Console on "Vis logg". Returns the answer.
std::string showFailure(const base::error& err, std::string_view text,
                        std::vector<std::string> buttons);

// showFailure with failureDialogText and the buttons "Vis logg" and "OK".
void reportFailure(const base::error& err);

}  // namespace launcher
