// Built on a Mac only, in place of program_path_linux.cpp.
// The guard keeps the portability check's rule that macOS names stay inside one.
#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#include <dlfcn.h>
#include <mach-o/dyld.h>
#include <stdlib.h>
#include <sys/param.h>
#include <sys/sysctl.h>

#include <cstdint>
#include <vector>

#include "runtime/cf_owner_apple.hpp"
#include "runtime/program_path.hpp"

namespace runtime {

namespace {

// Security.framework has exported this since macOS 10.12, but no SDK header declares it: it
// is looked up when needed, and the program does without it where it is missing.
using originalPathFunction = CFURLRef (*)(CFURLRef translocated, CFErrorRef* error);

// Security.framework, opened for one look-up and closed again.
class securityFramework {
 public:
  securityFramework()
      : handle_(::dlopen("/System/Library/Frameworks/Security.framework/Security",
                         RTLD_LAZY | RTLD_LOCAL)) {}
  ~securityFramework() {
    if (handle_) (void)::dlclose(handle_);  // nothing to do if it cannot be closed
  }
  securityFramework(const securityFramework&) = delete;
  securityFramework& operator=(const securityFramework&) = delete;
  originalPathFunction originalPath() const {
    return handle_ ? reinterpret_cast<originalPathFunction>(
                         ::dlsym(handle_, "SecTranslocateCreateOriginalPathForURL"))
                   : nullptr;
  }

 private:
  void* handle_;
};

// Where a translocated copy came from, or "" when the system will not say: the Security
// call alone; what is made of its answer is decided in program_path.cpp.
std::string originalOf(const std::string& translocated) {
  securityFramework security;
  originalPathFunction originalPath = security.originalPath();
  if (!originalPath) return "";
  cfOwner<CFURLRef> url(CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(translocated.data()),
      static_cast<CFIndex>(translocated.size()), false));
  if (!url.ref) return "";
  cfOwner<CFURLRef> original(originalPath(url.ref, nullptr));  // a Create function
  if (!original.ref) return "";
  char buf[PATH_MAX + 1] = {};
  if (!CFURLGetFileSystemRepresentation(original.ref, true, reinterpret_cast<UInt8*>(buf),
                                        sizeof buf)) {
    return "";
  }
  return std::string(buf);
}

}  // namespace

std::string programPath() {
  uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);  // only asks for the size
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  // The path the program was started by may go through links (an alias on a share).
  char* real = ::realpath(buf.data(), nullptr);
  std::string path = real ? std::string(real) : std::string(buf.data());
  ::free(real);
  return untranslocated(path, originalOf);
}

std::string machineArch() {
  // Asked of the hardware, not of this process: under Rosetta the process is x86_64,
  // but the Podman machine, and so the image it runs, is arm64.
  int arm64 = 0;
  size_t size = sizeof arm64;
  if (::sysctlbyname("hw.optional.arm64", &arm64, &size, nullptr, 0) == 0 && arm64 == 1) {
    return "arm64";
  }
  return "amd64";
}

}  // namespace runtime

#endif  // __APPLE__
