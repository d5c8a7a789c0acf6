#pragma once

#include "base/error.hpp"

namespace launcher {

// The launch sequence, strictly in order, stopping at the first error: a model
// server, the language model, the page, the browser, then the model's load check.
base::error launch();

}  // namespace launcher
