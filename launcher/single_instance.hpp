// Only one launcher per user at a time, through an advisory lock on a file.
#pragma once

#include "base/unique_fd.hpp"

namespace launcher {

struct instanceLock {
  base::UniqueFd handle;  // holds the lock while open; empty when running unlocked
  bool mayRun = true;
};

// A lock file that cannot be opened lets the run go on unlocked, rather than refuse.
// The holder of the lock removes what dead launchers left in the private cache folder
// (removeLeftoverMachineImages); a run unlocked or refused removes nothing.
instanceLock singleInstance();

}  // namespace launcher
