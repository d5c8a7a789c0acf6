// Built everywhere but on a Mac (see runtime/CMakeLists.txt). The tests run on Linux,
// which has no macOS version: FJT_TEST_MACOS gives the Mac's version and processor as
// "12.7,x86_64" or "14.5,arm64" (processor as uname names it on a Mac). Without it this
// computer is taken for a current Mac with its own processor, so nothing is refused.
#include <sys/utsname.h>

#include <cstdlib>

#include "runtime/mac_system.hpp"
#include "runtime/program_path.hpp"

namespace runtime {

namespace {

std::string unameArch() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  std::string_view m = u.machine;
  if (m == "x86_64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  return "";
}

}  // namespace

bool macFromSeam(macSystem& out) {
  const char* seam = std::getenv(kMacosSeam);
  if (!seam || !*seam) return false;
  std::string_view text = seam;
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return false;
  std::string_view processor = text.substr(comma + 1);
  std::string_view arch = processor == "x86_64" ? "amd64" : processor;
  return parseMacSystem(text.substr(0, comma), arch, out);
}

// Read on every call, unlike a Mac's: a test may describe one Mac after another.
macSystem thisMac() {
  macSystem m;
  if (macFromSeam(m)) return m;
  m.version = "15";
  m.major = 15;
  m.arch = unameArch();
  return m;
}

std::string machineArch() {
  macSystem seam;
  if (macFromSeam(seam)) return seam.arch;
  return unameArch();
}

}  // namespace runtime
