// Releases a CoreFoundation object on every path: one owner for each object a Copy or
// Create call hands over.
#pragma once

#ifdef __APPLE__

#include <CoreFoundation/CoreFoundation.h>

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

}  // namespace runtime

#endif  // __APPLE__
