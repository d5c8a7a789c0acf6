// Built only on a Mac (see runtime/CMakeLists.txt); the guard keeps the portability
// check's rule that macOS names stay inside one.
#ifdef __APPLE__

#include <CoreFoundation/CoreFoundation.h>

#include "runtime/cf_owner_apple.hpp"
#include "runtime/preferred_languages.hpp"

namespace runtime {

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  cfOwner<CFArrayRef> list(CFLocaleCopyPreferredLanguages());
  if (!list.ref) return out;
  const CFIndex n = CFArrayGetCount(list.ref);
  for (CFIndex i = 0; i < n; ++i) {
    CFTypeRef v = CFArrayGetValueAtIndex(list.ref, i);
    if (v && CFGetTypeID(v) == CFStringGetTypeID())
      out.push_back(utf8(static_cast<CFStringRef>(v)));
  }
  return out;
}

}  // namespace runtime

#endif  // __APPLE__
