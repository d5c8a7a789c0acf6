// Where this program's own file is, and which processor family the Mac is: what the
// classroom package is found and chosen by. Each platform answers in its own file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace runtime {

// The running program's file, with every link resolved; empty when the system will not
// say. On a Mac that runs the app from a translocated copy (below), the original's
// program where the system names it; either case is logged.
std::string programPath();

// Whether `path` lies in a copy macOS made to run an app with the quarantine flag from
// (App Translocation: a random read-only mount below .../AppTranslocation/<UUID>/d/).
inline bool isTranslocated(std::string_view path) {
  return path.find("/AppTranslocation/") != std::string_view::npos;
}

// Where the program counts as running from, given the path of its file with every link
// resolved: that path, or for a translocated copy the original that `originalOf` names
// (the system's answer; "" when it will not say, and the copy is kept). Either case is
// logged, the folder names escaped.
std::string untranslocated(const std::string& running,
                           const std::function<std::string(const std::string&)>& originalOf);

// "arm64" or "amd64", as container images name the architecture: the Mac's own, which
// its Podman machine runs. An Apple silicon Mac is arm64 even while this process runs
// translated by Rosetta. Empty for any other processor.
std::string machineArch();

}  // namespace runtime
