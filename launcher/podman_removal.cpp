#include "launcher/podman_removal.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "bridge/path_lookup.hpp"
#include "bridge/runner.hpp"
#include "modelserver/machine_start.hpp"
#include "modelserver/ollama_update.hpp"
#include "modelserver/podman_machines.hpp"
#include "modelserver/podman_release.hpp"
#include "modelserver/podman_settings.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace launcher {

namespace {

using namespace std::chrono_literals;
using modelserver::kPodman;

// The machine `podman machine init` makes without a name, as the first start does.
constexpr const char* kLaunchersMachine = "podman-machine-default";

// 0 for success, the command's exit status, or -1 when it did not run to an end.
int exitStatus(const bridge::cmdResult& r) {
  if (!r.err) return 0;
  const auto* failed = base::findPayload<bridge::cmdError>(r.err);
  return failed ? failed->code : -1;
}

struct [[nodiscard]] containerRemoval {
  removalOutcome outcome;
  std::string imageId;  // the image it ran, when Podman said
};

containerRemoval removeContainer() {
  bridge::cmdResult there =
      bridge::run(60s, kPodman, {"container", "exists", modelserver::kContainer});
  if (exitStatus(there) == 1) return {{removal::absent}, {}};
  if (there.err) return {removalFailed(there.err), {}};
  // Without an ID Podman gave, only the launcher's own reference is removed.
  const std::string id = modelserver::containerImageId().value_or("");
  if (base::error e = bridge::run(2min, kPodman, {"rm", "-f", modelserver::kContainer}).err)
    return {removalFailed(e), id};
  return {{removal::removed}, id};
}

// `podman rmi` exits 1 for an image that is not there, 2 for one a container uses.
removalOutcome removeImage(const std::string& containersImage) {
  std::vector<std::string> refs;
  if (!containersImage.empty()) refs.push_back(containersImage);
  refs.emplace_back(modelserver::kOllamaImage);
  bool removed = false;
  for (const std::string& ref : refs) {
    bridge::cmdResult r = bridge::run(2min, kPodman, {"rmi", ref});
    if (!r.err) {
      removed = true;
    } else if (exitStatus(r) != 1) {
      return removalFailed(r.err);
    }
  }
  return {removed ? removal::removed : removal::absent};
}

// `podman volume rm` exits 1 for a volume that is not there, 2 for one a container uses.
removalOutcome removeVolume() {
  bridge::cmdResult r = bridge::run(2min, kPodman, {"volume", "rm", modelserver::kVolume});
  if (!r.err) return {removal::removed};
  if (exitStatus(r) == 1) return {removal::absent};
  return removalFailed(r.err);
}

bool hasLaunchersMachine(const std::vector<modelserver::podmanMachine>& machines) {
  return std::any_of(machines.begin(), machines.end(), [](const modelserver::podmanMachine& m) {
    return m.Name == kLaunchersMachine;
  });
}

}  // namespace

void removeFromPodman(bool withMachine, const removalReport& report) {
  const std::string container = texts::containerThing();
  const std::string image = texts::imageThing();
  const std::string volume = texts::volumeThing();
  const std::string machine = texts::machineThing();
  auto all = [&](const removalOutcome& outcome) {
    report.outcome(container, outcome);
    report.outcome(image, outcome);
    report.outcome(volume, outcome);
    if (withMachine) report.outcome(machine, outcome);
  };
  if (!bridge::lookPath(kPodman)) return all({removal::absentWithoutPodman});
  const modelserver::machineList list =
      modelserver::podmanMachines(modelserver::readPodmanVersion());
  if (list.err) return all(removalFailed(base::wrap(list.err, texts::couldNotListMachines())));
  // On a Mac containers, images and volumes live in a machine: without one there are none.
  if (list.machines.empty()) return all({removal::absent});

  bool started = false;
  base::error up;
  if (!modelserver::anyRunning(list.machines)) {
    report.notice(texts::startingMachineToRemove());
    up = modelserver::startPodmanMachine({}, &started);
  }
  if (up) {
    report.outcome(container, removalFailed(up));
    report.outcome(image, removalFailed(up));
    report.outcome(volume, removalFailed(up));
  } else {
    // The container first: while it stands, Podman keeps its image and its volume.
    containerRemoval gone = removeContainer();
    report.outcome(container, gone.outcome);
    report.outcome(image, removeImage(gone.imageId));
    report.outcome(volume, removeVolume());
  }
  if (withMachine) {
    if (!hasLaunchersMachine(list.machines)) return report.outcome(machine, {removal::absent});
    // -f: stopped first and removed without asking, as no one may answer here.
    base::error e = bridge::run(5min, kPodman, {"machine", "rm", "-f"}).err;
    return report.outcome(machine, e ? removalFailed(e) : removalOutcome{removal::removed});
  }
  // Started only for the removal: left as it was found. The log tells a failed stop.
  if (started) (void)bridge::run(2min, kPodman, {"machine", "stop"});
}

}  // namespace launcher
