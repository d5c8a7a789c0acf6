// Everything the user sees: macOS dialogs and notifications through osascript, and
// documents, web addresses and applications through open. The texts travel as
// separate arguments after the script, so nothing in them is ever parsed as AppleScript.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace bridge {

extern const char* const kDialogScript;
extern const char* const kNotificationScript;

// The pressed button's label, or "" when no answer could be had. Blocks until then.
std::string dialog(std::string_view message, std::string_view defaultButton,
                   std::vector<std::string> buttons);
// Logs the message, then hands it to the system as a notification.
void notify(std::string_view message);

base::error openAddress(std::string_view address);                             // default browser
base::error openWithApplication(std::string_view app, std::string_view file);  // open -a
base::error openDocument(std::string_view file);                               // default app

}  // namespace bridge
