// Releases a CoreFoundation object on every path: one owner for each object a Copy or
// Create call hands over.
#pragma once

#ifdef __APPLE__

#include <CoreFoundation/CoreFoundation.h>

#include <cstring>
#include <string>

namespace runtime {

template <class T>
struct cfOwner {
  T ref = nullptr;
  explicit cfOwner(T r) : ref(r) {}
  ~cfOwner() {
    if (ref) CFRelease(ref);
  }
  cfOwner(const cfOwner&) = delete;
  cfOwner& operator=(const cfOwner&) = delete;
};

// A CFString as UTF-8; "" when it cannot be had.
inline std::string utf8(CFStringRef s) {
  const CFIndex most =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<size_t>(most), '\0');
  if (!CFStringGetCString(s, out.data(), most, kCFStringEncodingUTF8)) return {};
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace runtime

#endif  // __APPLE__
