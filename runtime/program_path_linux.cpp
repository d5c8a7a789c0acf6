// Built on Linux only, in place of program_path_apple.cpp (the processor is in
// mac_system_seam.cpp, where the test seam can stand for it).
#include <limits.h>
#include <unistd.h>

#include "runtime/program_path.hpp"

namespace runtime {

std::string programPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace runtime
