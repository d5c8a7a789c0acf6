// What the teacher is told when the server would not load the model: the page is open
// by then, but it will get no answers until this is put right.
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"

namespace launcher {

// The dialog text for a refused load, or nothing when `err` is not one.
std::optional<std::string> modelLoadDialogText(const base::error& err);

}  // namespace launcher
