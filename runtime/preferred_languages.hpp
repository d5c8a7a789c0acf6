// The languages the teacher put first in the Mac's settings (System Preferences ›
// Language & Region), as the system lists them: "nn-NO", "nb-NO", "en-NO", first choice
// first. Read in one file per platform.
#pragma once

#include <string>
#include <vector>

namespace runtime {

// CFLocaleCopyPreferredLanguages on a Mac. Elsewhere, for tests only, the comma-separated
// list in kPreferredLanguagesSeam (empty when it is unset).
std::vector<std::string> preferredLanguages();

// The test seam's variable; the Mac build never reads it.
inline constexpr const char* kPreferredLanguagesSeam = "FJT_TEST_PREFERRED_LANGUAGES";

}  // namespace runtime
