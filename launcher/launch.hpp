#pragma once

#include "base/error.hpp"
#include "launcher/repair_chance.hpp"

namespace launcher {

// The launch sequence, strictly in order, stopping at the first error: a model
// server, the language model, the page, the browser, then the model's load check.
// The app-origins repair may use up `chance`.
base::error launch(repairChance& chance);

}  // namespace launcher
