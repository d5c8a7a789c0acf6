// Built everywhere but on a Mac (see runtime/CMakeLists.txt): a test seam, since Linux
// has no list of the Mac's preferred languages.
#include <cstdlib>

#include "base/text.hpp"
#include "runtime/preferred_languages.hpp"

namespace runtime {

std::vector<std::string> preferredLanguages() {
  const char* list = std::getenv(kPreferredLanguagesSeam);
  if (!list || !*list) return {};
  std::vector<std::string> out;
  for (const std::string& entry : base::split(list, ',')) {
    std::string_view trimmed = base::trim(entry);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace runtime
