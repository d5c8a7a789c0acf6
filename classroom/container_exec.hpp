// Commands run in the launcher's own container (`podman exec ollama …`), logged as every
// Podman command is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "bridge/runner.hpp"

namespace classroom {

base::error inContainer(bridge::timeLimit limit, std::vector<std::string> command,
                        const bridge::progressTick& tick = {});

// The tar that `source` writes, unpacked under `dir` in the container (`podman exec -i`)
// by the image's own tar, each entry on its way to its file also passing through the
// image's sha256sum: what landed is checked on the one read of the package, never read
// back. The output is one "<64 hex>  <name>" line per entry written, and nothing else.
// The entries' names must be the archive walk's: plain relative paths of regular files.
// Its arguments to podman: `exec -i -w DIR ollama tar …`.
std::vector<std::string> unpackHashingCommand(std::string_view dir);
bridge::cmdResult unpackHashing(bridge::timeLimit limit, std::string_view dir,
                                std::shared_ptr<bridge::inputSource> source,
                                const bridge::progressTick& tick = {});

}  // namespace classroom
