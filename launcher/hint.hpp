// Advice for a failure, chosen from the words the container tool, the model server
// and the network layer put into it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "texts/texts.hpp"

namespace launcher {

// The advice for `err`, or "" when none fits.
std::string hint(const base::error& err);
// The text of the row that fits `err`, if one does: for the repairs, whose choice
// follows the advice but must not depend on its wording.
std::optional<texts::id> hintId(const base::error& err);

}  // namespace launcher
