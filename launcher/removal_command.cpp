#include "launcher/removal_command.hpp"

#include "classroom/machine_image.hpp"
#include "launcher/home_removal.hpp"
#include "launcher/podman_removal.hpp"
#include "launcher/single_instance.hpp"
#include "launcher/startup.hpp"
#include "launcher/terminal_lines.hpp"
#include "runtime/it_settings.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace launcher {

namespace {

std::string lineFor(std::string_view thing, const removalOutcome& outcome) {
  switch (outcome.kind) {
    case removal::removed:
      return texts::thingRemoved(thing);
    case removal::absent:
      return texts::thingAbsent(thing);
    case removal::absentWithoutPodman:
      return texts::thingAbsentWithoutPodman(thing);
    case removal::failed:
      break;
  }
  return texts::thingNotRemoved(thing, outcome.err.message());
}

}  // namespace

int removeCommand(bool withMachine) {
  // Asked before the lock is taken: taking it makes the folder.
  const std::string support = runtime::supportDir();
  const bool supportWasThere = somethingAt(support);
  prepareStartup();
  instanceLock lock = singleInstance();
  if (!lock.mayRun) {
    runtime::logf(texts::removalRefused);
    writeLine(2, texts::removalRefused());
    return 1;
  }
  bool allDone = true;
  const removalReport report{
      .notice = sayLine,
      .outcome =
          [&](std::string_view thing, const removalOutcome& outcome) {
            if (outcome.kind == removal::failed) allDone = false;
            sayLine(lineFor(thing, outcome));
          },
  };
  removeFromPodman(withMachine, report);
  const std::string caches = classroom::privateCacheDir();
  report.outcome(texts::folderThing(caches), removeFolder(caches));
  report.outcome(texts::settingsThing(runtime::kItDomain), removeUserSettings(runtime::kItDomain));
  // Last, the lock still held: no launch runs until everything else is gone.
  report.outcome(texts::folderThing(support),
                 removeSupportFolder(support, runtime::lockPath(), supportWasThere));
  sayLine(texts::logKept(runtime::logPath()));
  return allDone ? 0 : 1;
}

}  // namespace launcher
