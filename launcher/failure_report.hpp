// What the user is shown when a stage fails: the error, advice where some fits, the
// pointer to the manual, and the offer to open the run log.
#pragma once

#include <string>

#include "base/error.hpp"

namespace launcher {

std::string failureDialogText(const base::error& err);

// Logs the failure, shows the dialog and opens the log in Console on "Vis logg".
void reportFailure(const base::error& err);

}  // namespace launcher
