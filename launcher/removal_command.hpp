// `fjelltavlaren-installer --fjern [--med-maskin]`, for device management scripts (which
// run as the user) and a person at a terminal: removes what Fjelltavlaren made for this
// user, one line per thing on standard output, no dialog. The log stays, for IT to read.
#pragma once

namespace launcher {

inline constexpr const char* kRemoveOption = "--fjern";
inline constexpr const char* kWithMachineOption = "--med-maskin";

// The program's exit status: 0 when each thing is removed or was not there, 1 when one
// could not be removed or a launch holds the lock (then nothing is removed).
int removeCommand(bool withMachine);

}  // namespace launcher
