// Preparing the process before any real work. Never fails: whatever goes wrong here
// only means less logging.
#pragma once

#include <string>

namespace launcher {

// The fixed tool directories a Mac keeps them in, then the old value as it was.
std::string widenedSearchPath(const char* oldPath);

// Widens PATH, creates the directories, opens the run log and writes the header.
void prepareStartup();

}  // namespace launcher
