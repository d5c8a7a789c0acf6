// Advice for a failure, chosen from the words the container tool, the model server
// and the network layer put into it.
#pragma once

#include <string>

#include "base/error.hpp"

namespace launcher {

// The advice for `err`, or "" when none fits.
std::string hint(const base::error& err);

}  // namespace launcher
