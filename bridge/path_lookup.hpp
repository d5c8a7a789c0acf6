// Finding a program the way a shell would, minus the dangerous part: empty and
// relative PATH elements are skipped, so the working directory is never searched.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// A name with a "/" is taken as it is; otherwise the first regular executable file
// named `name` in an absolute PATH directory.
std::optional<std::string> lookPath(std::string_view name);

}  // namespace bridge
