// Which Mac this is: its macOS version and its processor, the two facts that decide
// which Podman can run on it. Each platform answers in its own file; off a Mac the test
// seam FJT_TEST_MACOS ("12.7,x86_64") stands for both.
#pragma once

#include <string>
#include <string_view>

namespace runtime {

inline constexpr const char* kMacosSeam = "FJT_TEST_MACOS";

struct macSystem {
  std::string version;  // as the teacher sees it in "Om denne Mac-en": "12.7", "14.5.1"
  int major = 0;
  int minor = 0;
  std::string arch;  // "arm64" or "amd64", as runtime::machineArch names it
};

// `productVersion` as kern.osproductversion gives it, `arch` "arm64" or "amd64". A
// program running in the compatibility mode reads "10.16" for macOS 11: taken as 11.
// Nothing when the version is no macOS version (a major below 10, or not a number).
bool parseMacSystem(std::string_view productVersion, std::string_view arch, macSystem& out);

// This Mac (on a Mac read once). A Mac whose version the system will not give is taken
// to be a current one (macOS 15), so that the launcher never refuses on a figure it
// lacks; off a Mac without the seam, the same, with this computer's processor.
macSystem thisMac();

// "Apple silicon" or "Intel", as a teacher knows the two.
std::string_view processorName(std::string_view arch);

// The Mac the seam describes, off a Mac only: false when it is unset or unreadable.
bool macFromSeam(macSystem& out);

}  // namespace runtime
