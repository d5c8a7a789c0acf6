// Every child the runner has started and not yet reaped. Starting, reaping and
// signalling all go through here under one lock, so a pid is never signalled once it
// has been reaped: by then it may belong to another process.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge/spawn.hpp"

namespace bridge {

// Starts a child through `spawn` (spawnCaptured or spawnStreaming, called under the
// register's lock), with the child known here from the moment it exists. Refused once
// endEveryChild has run.
spawnedChild startChild(const std::function<spawnedChild()>& spawn);

// Reaps the child if it has exited; true, with its wait status, once it is reaped.
bool reapIfExited(pid_t pid, int& status);
// Waits until the child has exited, then reaps it; false when its status cannot be had.
bool reapWhenExited(pid_t pid, int& status);

// SIGKILL to the child's whole group and to the child itself, unless it has been
// reaped; true when the kill was sent.
bool killChildGroup(pid_t pid);
// The same for every child not yet reaped, and no child is started from then on: the
// launcher itself is being ended.
void endEveryChild();

}  // namespace bridge
