// A launcher in miniature for the termination tests: it runs one long command, as the
// launcher runs `podman machine init`, and waits to be ended by a signal.
//   termination_probe LOG PIDFILE   (the command writes its own pid and its child's there)
#include <chrono>

#include "bridge/runner.hpp"
#include "bridge/termination_signals.hpp"
#include "runtime/run_log.hpp"

int main(int argc, char** argv) {
  bridge::endCommandsWithTheLauncher();
  if (argc != 3 || !runtime::openRunLog(argv[1])) return 2;
  (void)bridge::run(std::chrono::seconds(60), "sh",
                    {"-c", "sleep 60 & echo $$ $! > \"$1\"; wait", "sh", argv[2]});
  return 3;  // only when no signal came within the minute
}
