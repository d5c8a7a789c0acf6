#include "runtime/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace runtime {

std::string homeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  // Without HOME the account's own entry says where home is; only when that is missing
  // too is there no home, and the paths become relative.
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  struct passwd entry {};
  struct passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (rc != 0 || !found || !found->pw_dir) return {};
  return found->pw_dir;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!first || p.front() == '/') out += '/';
    first = false;
    out += p;
  }
  // Collapse runs of "/" and drop a trailing one (but keep a lone root).
  std::string clean;
  for (char c : out) {
    if (c == '/' && !clean.empty() && clean.back() == '/') continue;
    clean += c;
  }
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

std::string parentDir(const std::string& path) {
  std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string supportDir() {
  return joinPath({homeDir(), "Library", "Application Support", "Fjelltavlaren"});
}
std::string logPath() {
  return joinPath({homeDir(), "Library", "Logs", "Fjelltavlaren.log"});
}
std::string htmlPath() {
  return joinPath({supportDir(), "fjelltavlaren.html"});
}
std::string lockPath() {
  return joinPath({supportDir(), ".lock"});
}

std::string stagingRecordPath() {
  return joinPath({supportDir(), ".fjelltavlaren-inn"});
}

std::string rootBundlePath() {
  return joinPath({supportDir(), "rotsertifikater.pem"});
}

std::string rootsGivenRecordPath(std::string_view part) {
  return joinPath({supportDir(), ".rotsertifikater-" + std::string(part)});
}

}  // namespace runtime
