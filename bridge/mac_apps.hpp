// Another application of the Mac, for a repair the teacher asked for: the environment
// launchd gives the applications it starts, quitting one, and opening it again. Each is
// one logged command under a time limit, since a repair must end with a report.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "bridge/runner.hpp"

namespace bridge {

// By its full path: PATH holds folders the user can write to.
inline constexpr const char* kLaunchctl = "/bin/launchctl";

// "launchctl setenv NAME VALUE": applications started after this see the variable,
// until the Mac restarts.
base::error setLaunchdEnvironment(timeLimit limit, std::string_view name, std::string_view value);

// Runs a fixed AppleScript text ("osascript -e SCRIPT"), such as one that quits an app.
base::error runAppleScript(timeLimit limit, std::string_view script);

// "open -a APP": starts the application, or brings it forward when it runs.
base::error openApplication(timeLimit limit, std::string_view app);

}  // namespace bridge
