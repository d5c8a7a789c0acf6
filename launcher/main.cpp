// Fjelltavlaren: makes sure the local model server, the model and the school page are
// in place, opens the page, and ends. No window, no configuration; the arguments it
// takes are IT's, from Terminal or a management script (kCommands below).
#include <csignal>
#include <string_view>

#include "bridge/desktop.hpp"
#include "bridge/termination_signals.hpp"
#include "launcher/package_command.hpp"
#include "launcher/repaired_launch.hpp"
#include "launcher/single_instance.hpp"
#include "launcher/startup.hpp"
#include "launcher/terminal_lines.hpp"
#include "launcher/update_command.hpp"
#include "texts/texts.hpp"

namespace {

constexpr const char* kHelpOption = "--help";

int help(int fd, const char* program);

// IT's commands, one row each: the option, how many operands follow it, what runs, and
// its line in the help.
struct command {
  std::string_view option;
  int operands;
  int (*run)(char** operands, const char* program);
  std::string (*helpLine)();
};

const command kCommands[] = {
    {launcher::kMakePackageOption, 1,
     [](char** operands, const char*) { return launcher::makePackageCommand(operands[0]); },
     [] { return texts::helpMakePackage(launcher::kMakePackageOption); }},
    {launcher::kUpdateOption, 0, [](char**, const char*) { return launcher::updateCommand(); },
     [] { return texts::helpUpdate(launcher::kUpdateOption); }},
    {kHelpOption, 0, [](char**, const char* program) { return help(1, program); },
     [] { return texts::helpHelp(kHelpOption); }},
};

int help(int fd, const char* program) {
  launcher::writeLine(fd, texts::usage(program));
  for (const command& c : kCommands) launcher::writeLine(fd, c.helpLine());
  return 0;
}

// Arguments the program does not take: the help on standard error, exit status 2.
int usage(const char* program) {
  (void)help(2, program);  // always 0: the status is usage's own
  return 2;
}

int runCommand(int argc, char** argv) {
  for (const command& c : kCommands) {
    if (std::string_view(argv[1]) != c.option || argc != 2 + c.operands) continue;
    for (int i = 2; i < argc; ++i) {
      if (!argv[i][0]) return usage(argv[0]);
    }
    return c.run(argv + 2, argv[0]);
  }
  return usage(argv[0]);
}

}  // namespace

int main(int argc, char** argv) {
  // First, while no other thread exists: every thread started later inherits the mask.
  bridge::endCommandsWithTheLauncher();
  // A peer closing its end must give an error value, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before the first text, the usage included.
  launcher::chooseStandard();
  if (argc > 1) return runCommand(argc, argv);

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
