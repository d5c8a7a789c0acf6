// Where this program's own file is, and which processor family the Mac is: what the
// classroom package is found and chosen by. Each platform answers in its own file.
#pragma once

#include <string>

namespace runtime {

// The running program's file, with every link resolved; empty when the system will not
// say.
std::string programPath();

// "arm64" or "amd64", as container images name the architecture: the Mac's own, which
// its Podman machine runs. An Apple silicon Mac is arm64 even while this process runs
// translated by Rosetta. Empty for any other processor.
std::string machineArch();

}  // namespace runtime
