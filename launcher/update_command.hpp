// `fjelltavlaren-installer --oppdater`, for IT's management scripts (run as the user) and
// a person at a terminal: what "Oppdater" does, without asking. Lines on standard output,
// a failure on standard error, no dialogs; it takes the single-instance lock as a launch
// does, so no launch runs meanwhile.
#pragma once

namespace launcher {

inline constexpr const char* kUpdateOption = "--oppdater";

// The program's exit status: 0 renewed or already current, 1 failed (the reason on
// standard error).
int updateCommand();

}  // namespace launcher
