// `fjelltavlaren-installer --lag-klassepakke DIR`, run from Terminal on a Mac that has
// started: makes the classroom package in DIR. It speaks on standard output and
// standard error, never in dialogs, and takes the single-instance lock as a launch does.
#pragma once

#include <string>

namespace launcher {

inline constexpr const char* kMakePackageOption = "--lag-klassepakke";

// The program's exit status: 0 made, 1 failed (the reason on standard error).
int makePackageCommand(const std::string& dir);

}  // namespace launcher
