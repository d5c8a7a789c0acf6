#include "launcher/startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.hpp"
#include "launcher/paths.hpp"
#include "launcher/run_log.hpp"

namespace launcher {

namespace {

// mkdir -p with mode 755; errors are ignored by the caller.
void makeDirs(const std::string& path) {
  if (path.empty()) return;
  std::string sofar;
  for (const std::string& part : base::split(path, '/')) {
    sofar += part;
    if (!part.empty()) ::mkdir(sofar.c_str(), 0755);
    sofar += '/';
  }
}

std::string parentDir(const std::string& path) {
  size_t at = path.rfind('/');
  if (at == std::string::npos) return {};
  return at == 0 ? std::string("/") : path.substr(0, at);
}

}  // namespace

std::string widenedSearchPath(const char* oldPath) {
  // Finder starts apps with a bare PATH; Podman and the Mac tools live in these.
  static const char* const kToolDirs[] = {"/opt/local/bin",
                                          "/opt/local/sbin",
                                          "/opt/podman/bin",
                                          "/opt/homebrew/bin",
                                          "/usr/local/bin",
                                          "/usr/bin",
                                          "/bin",
                                          "/usr/sbin",
                                          "/sbin"};
  std::string out;
  for (const char* dir : kToolDirs) {
    out += dir;
    out += ':';
  }
  out += oldPath ? oldPath : "";
  return out;
}

void prepareStartup() {
  std::string path = widenedSearchPath(std::getenv("PATH"));
  ::setenv("PATH", path.c_str(), 1);
  makeDirs(supportDir());
  makeDirs(parentDir(logPath()));
  if (!openRunLog(logPath())) return;
  writeRunHeader();
}

}  // namespace launcher
