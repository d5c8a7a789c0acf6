// Preparing the process before any real work. Never fails: whatever goes wrong here
// only means less logging.
#pragma once

#include <string>

namespace launcher {

// The fixed tool directories a Mac keeps them in, then the old value as it was.
std::string widenedSearchPath(const char* oldPath);

// Chooses the written standard every text is in, once, before the first text: IT's
// setting, else the Mac's preferred languages, else Bokmål.
void chooseStandard();

// Widens PATH, creates the directories, opens the run log and writes the header; then
// the language when it is Nynorsk (with Bokmål the log reads as it always has), and what
// IT's settings had to tell.
void prepareStartup();

}  // namespace launcher
