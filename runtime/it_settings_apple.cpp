// IT's keys from the preference domain of the app's bundle identifier. The launcher has
// no Cocoa and may run outside its bundle (from Terminal, for the package), so the
// domain is named, never kCFPreferencesCurrentApplication. A configuration profile's
// keys are forced; a key the user set with `defaults write` is read too, and told apart.
// Built only on a Mac (see runtime/CMakeLists.txt); the guard keeps the portability
// check's rule that macOS names stay inside one.
#ifdef __APPLE__

#include <CoreFoundation/CoreFoundation.h>

#include "runtime/cf_owner_apple.hpp"
#include "runtime/it_settings.hpp"

namespace runtime {

namespace {

std::optional<itValue> readKey(CFStringRef domain, const char* name) {
  cfOwner<CFStringRef> key(
      CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8));
  if (!key.ref) return std::nullopt;
  cfOwner<CFPropertyListRef> value(CFPreferencesCopyAppValue(key.ref, domain));
  if (!value.ref) return std::nullopt;
  itValue v;
  if (CFGetTypeID(value.ref) == CFStringGetTypeID()) {
    v.isText = true;
    v.text = utf8(static_cast<CFStringRef>(value.ref));
  }
  // The merged value is the profile's where one forces the key, else the user's own.
  keyLayers layers;
  (CFPreferencesAppValueIsForced(key.ref, domain) ? layers.forcedByProfile : layers.usersOwn) = v;
  return valueOfKey(layers);
}

}  // namespace

itValues readItValues() {
  itValues out;
  cfOwner<CFStringRef> domain(
      CFStringCreateWithCString(kCFAllocatorDefault, kItDomain, kCFStringEncodingUTF8));
  if (!domain.ref) return out;
  out.language = readKey(domain.ref, kLanguageKey);
  out.packageFolder = readKey(domain.ref, kPackageFolderKey);
  return out;
}

}  // namespace runtime

#endif  // __APPLE__
