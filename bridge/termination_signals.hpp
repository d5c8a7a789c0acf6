// A launcher that is ended (a logout or a shutdown sends SIGTERM, a terminal SIGINT or
// SIGHUP) takes the command it runs with it. Left running, `podman machine init` or a
// pull would go on with nobody holding the lock, and the next start would run a second
// one beside it.
#pragma once

namespace bridge {

// Blocks SIGTERM, SIGINT and SIGHUP and waits for them on a thread of its own, so no
// code runs in a signal handler. Call it first in main, before any other thread exists:
// threads inherit the blocked mask. On one of them every running command's whole group
// is killed, the log says "Avbrutt av et signal (SIGTERM).", and the process ends by the
// same signal, its default action restored. A signal ignored when the launcher started
// (nohup) stays ignored.
void endCommandsWithTheLauncher();

}  // namespace bridge
