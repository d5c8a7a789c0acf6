// Who mounted a volume: a package or any other file on a volume that another account of
// this Mac mounted (a disk image it opened, say) is that account's to plant, not ours to
// take.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace runtime {

// The user who mounted the file system that holds `path`; nothing when it cannot be
// told. On macOS the mount's own owner (statfs's f_owner); elsewhere, where no such owner
// is kept, the owner of `path` itself, the folder a volume is mounted on.
std::optional<uid_t> volumeMountedBy(const std::string& path);
// The user who mounted the file system that holds the open file `fd` (statfs's f_owner
// on macOS: root for the system's own volumes, the teacher for a stick the teacher
// plugged in); nothing where no such owner is kept, and the file's own owner decides.
std::optional<uid_t> volumeMountedByFd(int fd);

// Whether the open file `fd` lies on the Mac's own disk: on macOS a local file system the
// system mounted, not removable, that keeps its files' owners (a stick or an external
// disk shows every file as its mounting user's, a share is not local). Elsewhere, where
// no such marks are kept, true: the places and the owners decide alone.
bool onTheMacsOwnDisk(int fd);

}  // namespace runtime
