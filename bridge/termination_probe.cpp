// A launcher in miniature for the termination tests: it runs one long command, as the
// launcher runs `podman machine init`, and waits to be ended by a signal.
//   termination_probe LOG PIDFILE [PARTIAL]   (the command writes its own pid and its
//   child's there; PARTIAL, a file the work registered to be removed if it is ended)
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "bridge/runner.hpp"
#include "bridge/termination_signals.hpp"
#include "runtime/run_log.hpp"

int main(int argc, char** argv) {
  bridge::endCommandsWithTheLauncher();
  if ((argc != 3 && argc != 4) || !runtime::openRunLog(argv[1])) return 2;
  std::optional<bridge::cleanupOnSignal> cleanup;
  if (argc == 4) {
    const std::string partial = argv[3];
    cleanup.emplace([partial] { ::unlink(partial.c_str()); });
  }
  (void)bridge::run(std::chrono::seconds(60), "sh",
                    {"-c", "sleep 60 & echo $$ $! > \"$1\"; wait", "sh", argv[2]});
  return 3;  // only when no signal came within the minute
}
