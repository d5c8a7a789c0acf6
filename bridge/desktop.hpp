// Everything the user sees: macOS dialogs and notifications through osascript, and
// documents, web addresses and applications through open. The texts travel as
// separate arguments after the script, so nothing in them is ever parsed as AppleScript.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bridge/runner.hpp"

namespace bridge {

// The Mac's own tools have one place and are run from there by their full paths, never
// looked up in PATH: the widened PATH puts folders first that another account may own
// (Homebrew's /opt/homebrew/bin, on Intel Macs often /usr/local/bin), and an osascript
// placed there would run as the teacher at the next notice.
inline constexpr const char* kSystemToolsDir = "/usr/bin";

// Tests run stand-ins from a folder of their own instead; "" puts kSystemToolsDir back.
void runDesktopToolsFrom(std::string dir);
// The full path of the Mac's tool `name` ("osascript", "open"), so the runner never looks
// it up in PATH.
std::string desktopTool(std::string_view name);

// The pressed button's label, or "" when no answer could be had. Blocks until then.
std::string dialog(std::string_view message, std::string_view defaultButton,
                   std::vector<std::string> buttons);
// Logs the message, then hands it to the system as a notification.
void notify(std::string_view message);

base::error openAddress(std::string_view address);                             // default browser
base::error openWithApplication(std::string_view app, std::string_view file);  // open -a
base::error openDocument(std::string_view file);                               // default app

// How often a long command shows a sign of life: a teacher who sees nothing for many
// minutes takes the launcher for stuck and quits it.
inline constexpr std::chrono::minutes kHeartbeatInterval{5};

// A tick for run() that notifies "Fjelltavlaren arbeider fortsatt … (N min så langt)"
// every `interval`, N the whole minutes since the command started.
progressTick heartbeat(std::chrono::steady_clock::duration interval = kHeartbeatInterval);

}  // namespace bridge
