// Showing the local copy: in Firefox when it is installed (the page is tested there),
// else in whatever the Mac opens HTML files with.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace page {

// "/Applications/Firefox.app", then ~/Applications/Firefox.app.
std::vector<std::string> browserCandidates();

base::error openPage();
// As openPage, trying these applications in order instead of browserCandidates().
base::error openPage(const std::vector<std::string>& candidates);

}  // namespace page
