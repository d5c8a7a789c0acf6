// Built on Linux only, in place of program_path_apple.cpp.
#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string_view>

#include "runtime/program_path.hpp"

namespace runtime {

std::string programPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string machineArch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  std::string_view m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  return "";
}

}  // namespace runtime
