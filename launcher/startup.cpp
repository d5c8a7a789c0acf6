#include "launcher/startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"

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
  makeDirs(runtime::supportDir());
  makeDirs(runtime::parentDir(runtime::logPath()));
  if (!runtime::openRunLog(runtime::logPath())) return;
  runtime::writeRunHeader();
}

}  // namespace launcher
