#include "runtime/mac_system.hpp"

#include <charconv>

namespace runtime {

namespace {

// The leading decimal number of `text`, and what follows it.
bool leadingNumber(std::string_view& text, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || out < 0) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

}  // namespace

bool parseMacSystem(std::string_view productVersion, std::string_view arch, macSystem& out) {
  if (arch != "arm64" && arch != "amd64") return false;
  std::string_view rest = productVersion;
  int major = 0;
  int minor = 0;
  if (!leadingNumber(rest, major) || major < 10) return false;
  if (!rest.empty()) {
    if (rest.front() != '.') return false;
    rest.remove_prefix(1);
    if (!leadingNumber(rest, minor)) return false;
    // A patch level may follow ("12.7.1"); nothing else may.
    for (char c : rest) {
      if (c != '.' && (c < '0' || c > '9')) return false;
    }
  }
  out.arch = std::string(arch);
  if (major == 10 && minor >= 16) {
    // Big Sur's number for programs built before it: the real one is 11 (its minor
    // release is not in the compatibility number).
    out.major = 11;
    out.minor = 0;
    out.version = "11";
    return true;
  }
  out.major = major;
  out.minor = minor;
  out.version = std::string(productVersion);
  return true;
}

std::string_view processorName(std::string_view arch) {
  return arch == "arm64" ? "Apple silicon" : "Intel";
}

}  // namespace runtime
