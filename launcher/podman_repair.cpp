#include "launcher/podman_repair.hpp"

#include <chrono>
#include <string>

#include "bridge/desktop.hpp"
#include "bridge/runner.hpp"
#include "modelserver/machine_start.hpp"
#include "modelserver/podman_settings.hpp"
#include "modelserver/provisioning.hpp"
#include "texts/texts.hpp"

namespace launcher {

namespace {

using namespace std::chrono_literals;
using modelserver::kPodman;

base::error stopMachine() {
  if (base::error e = bridge::run(2min, kPodman, {"machine", "stop"}).err)
    return base::wrap(e, texts::couldNotStopMachine());
  return {};
}

// A machine that is starting for many minutes must show that the launcher still works.
base::error startMachine() {
  return modelserver::startPodmanMachine(bridge::heartbeat());
}

base::error restartMachine() {
  if (base::error e = stopMachine()) return e;
  return startMachine();
}

// Removed and made anew from the image that is there, as every renewal is; the volume,
// and so the model, stays.
base::error renewContainer() {
  modelserver::ollamaClient server;
  return modelserver::renewContainer(server);
}

// Podman changes the memory of a stopped machine only.
base::error growMachine(int64_t machineMiB) {
  if (base::error e = stopMachine()) return e;
  if (base::error e =
          bridge::run(1min, kPodman, {"machine", "set", "--memory", std::to_string(machineMiB)})
              .err)
    return base::wrap(e, texts::couldNotGrowMachine());
  return startMachine();
}

base::error repair(repairKind kind, int64_t machineMiB) {
  switch (kind) {
    case repairKind::machine:
      bridge::notify(texts::restartingMachine());
      return restartMachine();
    case repairKind::container:
      bridge::notify(texts::remakingContainer());
      return renewContainer();
    case repairKind::memory:
      bridge::notify(texts::growingMachine());
      return growMachine(machineMiB);
    case repairKind::none:
      break;
  }
  return {};
}

}  // namespace

base::error runPodmanRepair(repairKind kind, int64_t machineMiB) {
  if (base::error e = repair(kind, machineMiB)) return base::wrap(e, texts::repairFailed());
  return {};
}

}  // namespace launcher
