#include "runtime/root_bundle.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/replaced_file.hpp"
#include "base/text.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace runtime {

namespace {

// A bundle left by an earlier run, when the Mac no longer adds a root: nothing may take
// it for the Mac's trust any more.
void removeOld(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    logf(texts::rootsNotPassedOn, base::systemError(texts::couldNotRemovePath(path), errno));
}

}  // namespace

rootBundle passOnRoots(const macRoots& roots, const std::string& path) {
  if (roots.err) {
    logf(texts::macRootsUnreadable, roots.err);
    removeOld(path);
    return {};
  }
  if (roots.addedNames.empty()) {
    removeOld(path);
    return {};
  }
  // The names come from the certificates: the log's writer escapes them.
  logf(texts::macTrustsSchoolRoots, roots.addedNames.size(), base::join(roots.addedNames, ", "));
  // Readable by every program the machine runs for the teacher; written by the owner only.
  if (base::error e = base::replaceFile(path, roots.pem, 0644, true)) {
    logf(texts::rootsNotPassedOn, e);
    return {};
  }
  return {path, roots.pem};
}

const rootBundle& runsRootBundle() {
  static const rootBundle bundle = passOnRoots(readMacRoots(), rootBundlePath());
  return bundle;
}

}  // namespace runtime
