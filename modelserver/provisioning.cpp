#include "modelserver/provisioning.hpp"

#include <thread>

#include "base/text.hpp"
#include "bridge/desktop.hpp"
#include "bridge/path_lookup.hpp"
#include "bridge/runner.hpp"
#include "modelserver/machine_disk.hpp"
#include "modelserver/machine_memory.hpp"
#include "modelserver/machine_start.hpp"
#include "modelserver/package_road.hpp"
#include "modelserver/podman_fit.hpp"
#include "modelserver/podman_machines.hpp"
#include "modelserver/podman_release.hpp"
#include "modelserver/podman_settings.hpp"
#include "modelserver/roots_given.hpp"
#include "runtime/host_capacity.hpp"
#include "runtime/mac_system.hpp"
#include "runtime/paths.hpp"
#include "runtime/proxy_in_use.hpp"
#include "runtime/root_bundle.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace modelserver {

namespace {

using namespace std::chrono_literals;

// "exists" is answered by the exit status alone; any failure means no.
bool exists(const std::vector<std::string>& args) {
  return !bridge::run(60s, kPodman, args).err;
}

base::error offerPodmanInstall() {
  const std::string openLabel = texts::buttonOpenSite(kPodmanDomain);
  // Which Podman, and whom to ask: the teacher cannot install one without an administrator.
  std::string answer = bridge::dialog(
      texts::podmanMissing(kPodmanDomain) + "\n\n" + podmanForMacParagraph(runtime::thisMac()),
      openLabel, {texts::buttonQuit(), openLabel});
  // A browser that would not open leaves the teacher where the dialog did: nothing to add.
  if (answer == openLabel) (void)bridge::openAddress(kPodmanHomePage);
  return base::errAborted;
}

// The first start downloads about 4 GB and unpacks them; with less room than this the
// machine's disk image fills up halfway and the teacher meets a far worse error later.
constexpr uint64_t kFirstStartFreeBytes = 15'000'000'000;

// Success to go on, errAborted when the teacher rather frees space first. A figure the
// system will not give skips the check: it must never stand in the way by itself.
base::error roomForFirstStart() {
  std::string home = runtime::homeDir();
  runtime::byteCount free = runtime::freeDiskSpace(home.empty() ? "." : home);
  if (free.err) {
    runtime::logf(texts::notCheckingDisk, free.err);
    return {};
  }
  if (free.bytes >= kFirstStartFreeBytes) return {};
  std::string answer =
      bridge::dialog(texts::lowDisk(free.bytes / 1'000'000'000), texts::buttonQuit(),
                     {texts::buttonQuit(), texts::buttonGoOnAnyway()});
  return answer == texts::buttonGoOnAnyway() ? base::error() : base::errAborted;
}

// Enough for llama3.2 where the Mac has it to spare; see machineMemoryMiB.
std::string machineMemoryArgument(const podmanRelease& release) {
  return std::to_string(machineMemoryForThisMac(refusesMemoryAboveHost(release)));
}

// Which Podman this is, said once in the log (IT reads it there), and whether it can
// run here at all: one that cannot is refused before a thing is downloaded or created.
struct [[nodiscard]] installedPodman {
  podmanRelease release;
  base::error err;
};
installedPodman podmanThatRunsHere(provisioningOutcome* outcome) {
  const runtime::macSystem mac = runtime::thisMac();
  const bool readBefore = outcome && outcome->podman;
  podmanRelease release = readBefore ? *outcome->podman : readPodmanVersion();
  if (outcome) outcome->podman = release;
  if (release.known() && !readBefore) {
    runtime::logLine(
        texts::podmanInUse(release.text, mac.version, runtime::processorName(mac.arch)));
  }
  if (!podmanRunsOn(release, mac))
    return {release, base::newError(podmanCannotRunText(release, mac))};
  return {release, {}};
}

// The first start creates a virtual machine and downloads gigabytes: ask first.
bool agreedToFirstStart() {
  std::string answer =
      bridge::dialog(texts::firstStart(), texts::buttonContinue(),
                     {texts::buttonCancel(), texts::buttonReadLicence(), texts::buttonContinue()});
  if (answer == texts::buttonContinue()) return true;
  // As above: the licence not opening must not turn a "no" into a failure report.
  if (answer == texts::buttonReadLicence()) (void)bridge::openAddress(kLlamaLicencePage);
  return false;
}

// The school's proxy from the Mac's settings, for the commands that download: through
// `machine start` the machine and, by the Podman service, the container's Ollama get
// it too. Empty when the environment's own variables are in force: those are inherited.
bridge::environmentAdditions downloadProxy() {
  return runtime::runsProxy().variablesForDownloads();
}

}  // namespace

base::error pullOllamaImage(const bridge::progressTick& stillWorking) {
  if (base::error e =
          bridge::runWith(60min, kPodman, {"pull", kOllamaImage}, downloadProxy(), stillWorking)
              .err)
    return base::wrap(e, texts::couldNotDownloadOllama());
  return {};
}

base::error runContainer() {
  std::vector<std::string> run{"run",        "-d", "-e",           kServerOrigins, "-v",
                               kVolumeMount, "-p", kPublishedPort, "--name",       kContainer};
  // The roots the Mac trusts, where it adds any, beside the image's own.
  const runtime::rootBundle& roots = runtime::runsRootBundle();
  if (roots.used()) {
    run.emplace_back("-v");
    run.push_back(rootsMount(roots));
  }
  run.emplace_back(kOllamaImage);
  if (base::error e = bridge::run(5min, kPodman, run).err)
    return base::wrap(e, texts::ollamaDidNotStart());
  if (roots.used()) noteRootsGiven(rootsPart::container, bundleDigest(roots));
  return {};
}

base::error waitForServer(ollamaClient& server, const provisioningPace& pace) {
  for (int probe = 0; probe < kServerProbes; ++probe) {
    if (server.ollamaUp()) {
      runtime::logf(texts::ollamaRuns);
      return {};
    }
    std::this_thread::sleep_for(pace.probePause);
  }
  return base::newError(texts::serverDidNotAnswer());
}

base::error renewContainer(ollamaClient& server, const provisioningPace& pace) {
  if (base::error e = bridge::run(2min, kPodman, {"rm", "-f", kContainer}).err)
    return base::wrap(e, texts::couldNotRemoveContainer());
  if (base::error e = runContainer()) return e;
  return waitForServer(server, pace);
}

namespace {

base::error startContainer(const bridge::progressTick& stillWorking,
                           classroom::packageSearch* package) {
  if (!exists({"container", "exists", kContainer})) {
    if (!exists({"image", "exists", kOllamaImage}) &&
        !(package && imageFromPackage(*package, stillWorking))) {
      bridge::notify(texts::downloadingOllama());
      if (base::error e = pullOllamaImage(stillWorking)) return e;
    }
    return runContainer();
  }
  // Issued whether or not it already runs; only the tool's exit status counts.
  if (base::error e = bridge::run(5min, kPodman, {"start", kContainer}).err)
    return base::wrap(e, texts::ollamaDidNotStart());
  return {};
}

}  // namespace

base::error startOllamaInPodman(ollamaClient& server, const provisioningPace& pace,
                                classroom::packageSearch* package, provisioningOutcome* outcome) {
  const bridge::progressTick stillWorking = bridge::heartbeat(pace.signOfLife);
  if (!bridge::lookPath(kPodman)) return offerPodmanInstall();
  installedPodman podman = podmanThatRunsHere(outcome);
  if (podman.err) return podman.err;

  // What the Mac trusts, decided (and said in the log) once per run, before any command
  // that may need it.
  const runtime::rootBundle& roots = runtime::runsRootBundle();

  machineList list = podmanMachines(podman.release);
  if (list.err) return base::wrap(list.err, texts::couldNotListMachines());

  if (list.machines.empty()) {
    if (base::error e = roomForFirstStart()) return e;
    if (!agreedToFirstStart()) return base::errAborted;
    // Podman's default machine (2 GiB) is too small to load the model at all.
    std::vector<std::string> init{"machine", "init", "--memory",
                                  machineMemoryArgument(podman.release)};
    // The disk image from the package, where it has this Podman's: no download of it.
    std::unique_ptr<classroom::privateMachineImage> disk =
        package ? machineImageFromPackage(*package, podman.release, stillWorking) : nullptr;
    if (disk) {
      init.emplace_back(localImageFlag(podman.release));
      init.push_back(disk->path());
    }
    // The roots the Mac trusts, where it adds any: 6.x reads the keychains itself at every
    // start; 4.9 and 5.x copy the file SSL_CERT_FILE names into the machine at init.
    bridge::environmentAdditions initEnvironment = downloadProxy();
    const bool nativeCa = roots.used() && importsNativeCa(podman.release);
    if (nativeCa) init.emplace_back("--import-native-ca");
    if (roots.used() && !nativeCa) initEnvironment.emplace_back("SSL_CERT_FILE", roots.path);
    bridge::notify(texts::creatingMachine());
    base::error created = bridge::runWith(30min, kPodman, init, initEnvironment, stillWorking).err;
    disk.reset();  // init has ended, whatever its result: the copy goes
    if (created) return base::wrap(created, texts::couldNotCreateMachine());
    if (roots.used())
      noteRootsGiven(rootsPart::machine,
                     nativeCa ? std::string(kNativeCaRecord) : bundleDigest(roots));
    list = podmanMachines(podman.release);  // a failure here counts as no machine running
  }

  if (!anyRunning(list.machines)) {
    bridge::notify(texts::startingModel());
    bool started = false;
    if (base::error e = startPodmanMachine(stillWorking, &started)) return e;
    if (started && outcome) outcome->startedMachine = true;
  }

  if (!exists({"volume", "exists", kVolume})) {
    if (base::error e = bridge::run(60s, kPodman, {"volume", "create", kVolume}).err)
      return base::wrap(e, texts::couldNotCreateVolume(kVolume));
  }

  if (base::error e = startContainer(stillWorking, package)) return e;

  return waitForServer(server, pace);
}

}  // namespace modelserver
