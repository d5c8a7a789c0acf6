// Fjelltavlaren: makes sure the local model server, the model and the school page are
// in place, opens the page, and ends. No window, no configuration; the arguments it
// takes are IT's, from Terminal or a device management script (see kCommands).
#include <csignal>
#include <optional>
#include <string_view>
#include <vector>

#include "bridge/desktop.hpp"
#include "bridge/termination_signals.hpp"
#include "launcher/package_command.hpp"
#include "launcher/removal_command.hpp"
#include "launcher/repaired_launch.hpp"
#include "launcher/single_instance.hpp"
#include "launcher/startup.hpp"
#include "launcher/terminal_lines.hpp"
#include "launcher/update_command.hpp"
#include "texts/texts.hpp"

namespace {

using arguments = std::vector<std::string_view>;

// One of IT's commands: its option, its lines in the usage, and what it runs with the
// arguments after the option; nullopt when those are not its arguments. A new command is
// one more entry.
struct itCommand {
  std::string_view option;
  std::string (*usageLine)();
  std::optional<int> (*run)(const arguments& rest, const char* program);
};

std::optional<int> makePackage(const arguments& rest, const char*) {
  if (rest.size() != 1 || rest[0].empty()) return std::nullopt;
  return launcher::makePackageCommand(std::string(rest[0]));
}

std::optional<int> update(const arguments& rest, const char*) {
  if (!rest.empty()) return std::nullopt;
  return launcher::updateCommand();
}

std::optional<int> removeAll(const arguments& rest, const char*) {
  if (rest.empty()) return launcher::removeCommand(false);
  if (rest.size() == 1 && rest[0] == launcher::kWithMachineOption)
    return launcher::removeCommand(true);
  return std::nullopt;
}

constexpr std::string_view kHelpOption = "--help";
std::optional<int> help(const arguments& rest, const char* program);

const itCommand kCommands[] = {
    {launcher::kMakePackageOption,
     [] { return texts::helpMakePackage(launcher::kMakePackageOption); }, makePackage},
    {launcher::kUpdateOption, [] { return texts::helpUpdate(launcher::kUpdateOption); }, update},
    {launcher::kRemoveOption,
     [] {
       return texts::usageRemove(launcher::kRemoveOption) + "\n" +
              texts::usageRemoveWithMachine(launcher::kRemoveOption, launcher::kWithMachineOption);
     },
     removeAll},
    {kHelpOption, [] { return texts::helpHelp(kHelpOption); }, help},
};

void writeUsage(int fd, const char* program) {
  launcher::writeLine(fd, texts::usage(program));
  for (const itCommand& c : kCommands) launcher::writeLine(fd, c.usageLine());
}

std::optional<int> help(const arguments& rest, const char* program) {
  if (!rest.empty()) return std::nullopt;
  writeUsage(1, program);
  return 0;
}

// The command's exit status; 2, with the usage on standard error, for arguments the
// program does not take.
int runCommand(int argc, char** argv) {
  const std::string_view option = argv[1];
  const arguments rest(argv + 2, argv + argc);
  for (const itCommand& c : kCommands) {
    if (c.option != option) continue;
    if (std::optional<int> status = c.run(rest, argv[0])) return *status;
    break;
  }
  writeUsage(2, argv[0]);
  return 2;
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
