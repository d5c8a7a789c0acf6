// A launcher that is ended (a logout or a shutdown sends SIGTERM, a terminal SIGINT or
// SIGHUP) takes the command it runs with it. Left running, `podman machine init` or a
// pull would go on with nobody holding the lock, and the next start would run a second
// one beside it.
#pragma once

#include <functional>

namespace bridge {

// Blocks SIGTERM, SIGINT and SIGHUP and waits for them on a thread of its own, so no
// code runs in a signal handler. Call it first in main, before any other thread exists:
// threads inherit the blocked mask. On one of them every running command's whole group
// is killed, the log says "Avbrutt av et signal (SIGTERM).", and the process ends by the
// same signal, its default action restored. A signal ignored when the launcher started
// (nohup) stays ignored.
void endCommandsWithTheLauncher();

// Work that leaves something behind when the launcher is ended midway (a maker's
// .partial files) registers here what undoes it: the signal thread runs every registered
// cleanup after the commands are killed and before the signal's default action, which
// no destructor outlives. The cleanup runs on that thread, so it may take only locks of
// its own and must not wait for the work it cleans up after. Registered for the life of
// this object.
class cleanupOnSignal {
 public:
  explicit cleanupOnSignal(std::function<void()> cleanup);
  ~cleanupOnSignal();
  cleanupOnSignal(const cleanupOnSignal&) = delete;
  cleanupOnSignal& operator=(const cleanupOnSignal&) = delete;

 private:
  std::function<void()> cleanup_;
};

// Runs every registered cleanup now, as the signal thread does; for tests.
void runSignalCleanups();

}  // namespace bridge
