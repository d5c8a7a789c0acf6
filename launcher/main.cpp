// Fjelltavlaren: makes sure the local model server, the model and the school page are
// in place, opens the page, and ends. No window, no configuration; the one argument it
// takes is IT's, from Terminal: --lag-klassepakke DIR makes a classroom package.
#include <csignal>
#include <string_view>

#include "bridge/desktop.hpp"
#include "bridge/termination_signals.hpp"
#include "launcher/package_command.hpp"
#include "launcher/repaired_launch.hpp"
#include "launcher/single_instance.hpp"
#include "launcher/startup.hpp"
#include "texts/texts.hpp"

int main(int argc, char** argv) {
  // First, while no other thread exists: every thread started later inherits the mask.
  bridge::endCommandsWithTheLauncher();
  // A peer closing its end must give an error value, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before the first text, the usage included.
  launcher::chooseStandard();
  if (argc > 1) {
    if (argc == 3 && std::string_view(argv[1]) == launcher::kMakePackageOption && argv[2][0]) {
      return launcher::makePackageCommand(argv[2]);
    }
    return launcher::usage(argv[0]);
  }

  launcher::prepareStartup();
  launcher::instanceLock lock = launcher::singleInstance();
  if (!lock.mayRun) {
    bridge::notify(texts::secondInstance());
    return 0;
  }

  if (launcher::launchWithRepair()) {
    lock.handle.reset();
    return 0;
  }
  return 1;
}
