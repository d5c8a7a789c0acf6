// Built only on a Mac (see runtime/CMakeLists.txt); the guard keeps the portability
// check's rule that macOS names stay inside one.
#ifdef __APPLE__

#include <CoreFoundation/CoreFoundation.h>
#include <fcntl.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.hpp"
#include "runtime/cf_owner_apple.hpp"
#include "runtime/mac_system.hpp"
#include "runtime/program_path.hpp"

namespace runtime {

namespace {

// kern.osproductversion (macOS 10.13.4 and later): "12.7.1".
std::string sysctlVersion() {
  char buf[64] = {};
  size_t size = sizeof buf - 1;
  if (::sysctlbyname("kern.osproductversion", buf, &size, nullptr, 0) != 0) return "";
  return std::string(buf, ::strnlen(buf, sizeof buf - 1));
}

// ProductVersion from the system version plist: what Finder's "Om denne Mac-en" shows.
std::string plistVersion() {
  base::UniqueFd fd(
      ::open("/System/Library/CoreServices/SystemVersion.plist", O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  std::string bytes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > 1024 * 1024) return "";  // no version plist is this large
  }
  cfOwner<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                       reinterpret_cast<const UInt8*>(bytes.data()),
                                       static_cast<CFIndex>(bytes.size())));
  if (!data.ref) return "";
  cfOwner<CFPropertyListRef> plist(CFPropertyListCreateWithData(
      kCFAllocatorDefault, data.ref, kCFPropertyListImmutable, nullptr, nullptr));
  if (!plist.ref || CFGetTypeID(plist.ref) != CFDictionaryGetTypeID()) return "";
  const void* value =
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(plist.ref), CFSTR("ProductVersion"));
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return "";
  char text[64] = {};
  if (!CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text,
                          kCFStringEncodingUTF8))
    return "";
  return text;
}

}  // namespace

// Never set on a Mac: the seam is read only where there is no real answer.
bool macFromSeam(macSystem&) {
  return false;
}

macSystem thisMac() {
  static const macSystem mac = [] {
    macSystem m;
    const std::string arch = machineArch();
    if (parseMacSystem(sysctlVersion(), arch, m) || parseMacSystem(plistVersion(), arch, m))
      return m;
    m.version = "15";
    m.major = 15;
    m.arch = arch;
    return m;
  }();
  return mac;
}

}  // namespace runtime

#endif  // __APPLE__
