// Fjelltavlaren: makes sure the local model server, the model and the school page are
// in place, opens the page, and ends. No window, no arguments, no configuration.
#include <csignal>

#include "bridge/desktop.hpp"
#include "bridge/termination_signals.hpp"
#include "launcher/repaired_launch.hpp"
#include "launcher/single_instance.hpp"
#include "launcher/startup.hpp"

int main() {
  // First, while no other thread exists: every thread started later inherits the mask.
  bridge::endCommandsWithTheLauncher();
  // A peer closing its end must give an error value, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  launcher::prepareStartup();
  launcher::instanceLock lock = launcher::singleInstance();
  if (!lock.mayRun) {
    bridge::notify("Fjelltavlaren starter allerede. Vent litt …");
    return 0;
  }

  if (launcher::launchWithRepair()) {
    lock.handle.reset();
    return 0;
  }
  return 1;
}
