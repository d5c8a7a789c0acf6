// Taking the image and the model from a classroom package instead of downloading them.
// Each checks the package's file against pakke.json first; any error says why the
// package could not be used, and the caller then downloads as before.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "bridge/runner.hpp"
#include "classroom/package_folder.hpp"

namespace classroom {

// Whether the package has an image for this Mac's architecture.
bool hasImageFor(const classroomPackage& package, std::string_view arch);

// The image for `arch` into `podman load` on its standard input, from the launcher's one
// read of the file, checked as it passes (its size and SHA-256 against pakke.json); the
// image must be the one the launcher runs (`reference`). One that turns out not to be
// the file pakke.json names is removed again (`podman rmi`) before anything runs it.
base::error loadImageFromPackage(const classroomPackage& package, std::string_view reference,
                                 std::string_view arch, const bridge::progressTick& tick);

// Whether the package has llama3.2.
bool hasModel(const classroomPackage& package);

// llama3.2 into the running container's volume: the archive read once, walked and
// hashed as it streams into the container's tar (only the manifest and its blobs pass;
// an entry it refuses ends the copy before its header), unpacked so into a staging
// folder, every file hashed by the container as it was written and checked against its
// name, then the blobs and last the manifest moved into place. The server lists a manifest it finds
// and never checks a blob, so nothing enters models/ before it has been checked where it lies. Any
// failure removes the staging folder; nothing half-copied stays in the volume.
base::error installModelFromPackage(const classroomPackage& package,
                                    const bridge::progressTick& tick);

}  // namespace classroom
