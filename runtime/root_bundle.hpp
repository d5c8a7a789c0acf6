// The Mac's trusted roots as one PEM file for the Podman machine and the container, used
// only where the admin or user domain adds a root (a school's that re-signs encrypted
// traffic). Decided, written and logged once per run.
#pragma once

#include <string>

#include "runtime/trusted_roots.hpp"

namespace runtime {

struct rootBundle {
  std::string path;  // where the bundle lies; empty when it is not used
  std::string pem;   // the bytes written there, handed on as they are
  bool used() const { return !path.empty(); }
};

// From `roots`: with roots the Mac adds, their bundle replaces the file at `path` (0644,
// whole or not at all) and the log names them once; otherwise an old file there is
// removed. A bundle that cannot be read or written is logged and not used.
rootBundle passOnRoots(const macRoots& roots, const std::string& path);

// This run's bundle at rootBundlePath(), from the Mac's roots: decided on the first call.
const rootBundle& runsRootBundle();

}  // namespace runtime
