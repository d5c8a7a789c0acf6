// Built on a Mac only, in place of program_path_linux.cpp.
// The guard keeps the portability check's rule that macOS names stay inside one.
#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <stdlib.h>
#include <sys/sysctl.h>

#include <cstdint>
#include <vector>

#include "runtime/program_path.hpp"

namespace runtime {

std::string programPath() {
  uint32_t size = 0;
  (void)_NSGetExecutablePath(nullptr, &size);  // only asks for the size
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return "";
  // The path the program was started by may go through links (an alias on a share).
  char* real = ::realpath(buf.data(), nullptr);
  if (!real) return std::string(buf.data());
  std::string out(real);
  ::free(real);
  return out;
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
