#include "launcher/podman_repair.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "bridge/desktop.hpp"
#include "bridge/runner.hpp"
#include "modelserver/machine_start.hpp"
#include "modelserver/podman_settings.hpp"
#include "modelserver/provisioning.hpp"
#include "modelserver/roots_given.hpp"
#include "runtime/root_bundle.hpp"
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

// The bundle's bytes, once, as a command's standard input: the very bytes whose sum the
// record then keeps.
class bytesSource final : public bridge::inputSource {
 public:
  explicit bytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  piece next() override {
    if (given_) return {.end = true};
    given_ = true;
    return {.bytes = bytes_};
  }

 private:
  std::string bytes_;
  bool given_ = false;
};

// Podman's own way for a machine's trust: the bundle as an anchor and update-ca-trust.
// A machine made from an earlier bundle also has SSL_CERT_FILE pointed at Podman's copy of
// it, which Go then reads instead of the system's store: that copy gets the bundle too.
constexpr const char* kInstallRoots =
    "sudo mkdir -p /etc/containers/certs.d && sudo tee "
    "/etc/pki/ca-trust/source/anchors/fjelltavlaren-rotsertifikater.pem "
    "/etc/containers/certs.d/rotsertifikater.pem >/dev/null && sudo update-ca-trust";

// 6.x reads the Mac's keychains itself at every start once the machine is set to; it
// changes the settings of a stopped machine only. 4.9 and 5.x get the bundle through
// `machine ssh`, then a restart, so that Podman's service and the machine's programs read
// the new store.
base::error giveMachineRoots(const runtime::rootBundle& bundle,
                             const modelserver::podmanRelease& podman) {
  if (modelserver::importsNativeCa(podman)) {
    if (base::error e = stopMachine()) return e;
    if (base::error e = bridge::run(1min, kPodman, {"machine", "set", "--import-native-ca"}).err)
      return base::wrap(e, texts::couldNotGiveMachineRoots());
    if (base::error e = startMachine()) return e;
    modelserver::noteRootsGiven(modelserver::rootsPart::machine, modelserver::kNativeCaRecord);
    return {};
  }
  bridge::commandStreams streams{.source = std::make_shared<bytesSource>(bundle.pem)};
  if (base::error e =
          bridge::runStreaming(2min, kPodman, {"machine", "ssh", kInstallRoots}, streams).err)
    return base::wrap(e, texts::couldNotGiveMachineRoots());
  if (base::error e = restartMachine()) return e;
  modelserver::noteRootsGiven(modelserver::rootsPart::machine, modelserver::bundleDigest(bundle));
  return {};
}

// Each part that lacks the bundle gets it: the machine here, the container by the one
// renewal, whose `run` mounts the bundle and writes its record.
base::error giveRoots(const modelserver::podmanRelease& podman) {
  const runtime::rootBundle& bundle = runtime::runsRootBundle();
  if (modelserver::lacksRoots(modelserver::rootsPart::machine, bundle)) {
    if (base::error e = giveMachineRoots(bundle, podman)) return e;
  }
  if (modelserver::lacksRoots(modelserver::rootsPart::container, bundle)) return renewContainer();
  return {};
}

base::error repair(repairKind kind, int64_t machineMiB, const modelserver::podmanRelease& podman) {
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
    case repairKind::roots:
      bridge::notify(texts::givingRoots());
      return giveRoots(podman);
    case repairKind::none:
      break;
  }
  return {};
}

}  // namespace

base::error runPodmanRepair(repairKind kind, int64_t machineMiB,
                            const modelserver::podmanRelease& podman) {
  if (base::error e = repair(kind, machineMiB, podman)) return base::wrap(e, texts::repairFailed());
  return {};
}

}  // namespace launcher
