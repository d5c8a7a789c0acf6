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
#include "runtime/host_capacity.hpp"
#include "runtime/mac_system.hpp"
#include "runtime/paths.hpp"
#include "runtime/proxy_in_use.hpp"
#include "runtime/run_log.hpp"

namespace modelserver {

namespace {

using namespace std::chrono_literals;

bool anyRunning(const std::vector<podmanMachine>& machines) {
  for (const podmanMachine& m : machines) {
    if (m.Running) return true;
  }
  return false;
}

// "exists" is answered by the exit status alone; any failure means no.
bool exists(const std::vector<std::string>& args) {
  return !bridge::run(60s, kPodman, args).err;
}

base::error offerPodmanInstall() {
  const std::string openLabel = fmt::format("Åpne {}", kPodmanDomain);
  std::string answer = bridge::dialog(
      fmt::format("Podman er ikke installert på denne Mac-en.\n\nFjelltavlaren kjører "
                  "språkmodellen i en Podman-container. Installer Podman, for eksempel med "
                  "MacPorts:\n\n    sudo port install podman\n\neller med "
                  "installasjonsprogrammet fra {}. Åpne deretter Fjelltavlaren på nytt.\n\n{}",
                  kPodmanDomain, podmanForMacParagraph(runtime::thisMac())),
      openLabel, {"Avslutt", openLabel});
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
    runtime::logf("Sjekker ikke ledig diskplass: {}", free.err);
    return {};
  }
  if (free.bytes >= kFirstStartFreeBytes) return {};
  std::string answer = bridge::dialog(
      fmt::format("Det er bare {} GB ledig diskplass på denne Mac-en. Første oppstart laster "
                  "ned om lag 4 GB og trenger minst 15 GB ledig plass.\n\nFrigjør plass, for "
                  "eksempel ved å tømme papirkurven, og åpne Fjelltavlaren på nytt.",
                  free.bytes / 1'000'000'000),
      "Avslutt", {"Avslutt", "Fortsett likevel"});
  return answer == "Fortsett likevel" ? base::error() : base::errAborted;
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
installedPodman podmanThatRunsHere() {
  const runtime::macSystem mac = runtime::thisMac();
  podmanRelease release = readPodmanVersion();
  if (release.known()) {
    runtime::logf("Podman {} på macOS {} ({})", release.text, mac.version,
                  runtime::processorName(mac.arch));
  }
  if (!podmanRunsOn(release, mac))
    return {release, base::newError(podmanCannotRunText(release, mac))};
  return {release, {}};
}

// The first start creates a virtual machine and downloads gigabytes: ask first.
bool agreedToFirstStart() {
  std::string answer = bridge::dialog(
      "Første oppstart av Fjelltavlaren.\n\nFjelltavlaren oppretter nå en virtuell "
      "Podman-maskin, starter Ollama og laster ned språkmodellen Llama 3.2. Til sammen lastes "
      "om lag 4 GB ned, og det kan ta 10–40 minutter.\n\nLlama 3.2 er lisensiert under Llama "
      "3.2 Community License fra Meta. Ved å fortsette godtar du lisensvilkårene. Følg skolens "
      "rutiner for personvern og KI, og la ikke elever skrive inn personopplysninger.",
      "Fortsett", {"Avbryt", "Les lisensen", "Fortsett"});
  if (answer == "Fortsett") return true;
  // As above: the licence not opening must not turn a "no" into a failure report.
  if (answer == "Les lisensen") (void)bridge::openAddress(kLlamaLicencePage);
  return false;
}

// The school's proxy from the Mac's settings, for the commands that download: through
// `machine start` the machine and, by the Podman service, the container's Ollama get
// it too. Empty when the environment's own variables are in force: those are inherited.
bridge::environmentAdditions downloadProxy() {
  return runtime::runsProxy().variablesForDownloads();
}

base::error startContainer(const bridge::progressTick& stillWorking,
                           classroom::packageSearch* package) {
  if (!exists({"container", "exists", kContainer})) {
    if (!exists({"image", "exists", kOllamaImage}) &&
        !(package && imageFromPackage(*package, stillWorking))) {
      bridge::notify("Laster ned Ollama …");
      if (base::error e =
              bridge::runWith(60min, kPodman, {"pull", kOllamaImage}, downloadProxy(), stillWorking)
                  .err)
        return base::wrap(e, "klarte ikke å laste ned Ollama");
    }
    if (base::error e = bridge::run(5min, kPodman,
                                    {"run", "-d", "-e", kServerOrigins, "-v", kVolumeMount, "-p",
                                     kPublishedPort, "--name", kContainer, kOllamaImage})
                            .err)
      return base::wrap(e, "Ollama startet ikke");
    return {};
  }
  // Issued whether or not it already runs; only the tool's exit status counts.
  if (base::error e = bridge::run(5min, kPodman, {"start", kContainer}).err)
    return base::wrap(e, "Ollama startet ikke");
  return {};
}

}  // namespace

base::error startOllamaInPodman(ollamaClient& server, const provisioningPace& pace,
                                classroom::packageSearch* package, provisioningOutcome* outcome) {
  const bridge::progressTick stillWorking = bridge::heartbeat(pace.signOfLife);
  if (!bridge::lookPath(kPodman)) return offerPodmanInstall();
  installedPodman podman = podmanThatRunsHere();
  if (podman.err) return podman.err;

  machineList list = podmanMachines(podman.release);
  if (list.err) return base::wrap(list.err, "klarte ikke å lese listen over Podman-maskiner");

  if (list.machines.empty()) {
    if (base::error e = roomForFirstStart()) return e;
    if (!agreedToFirstStart()) return base::errAborted;
    // Podman's default machine (2 GiB) is too small to load the model at all.
    std::vector<std::string> init{"machine", "init", "--memory",
                                  machineMemoryArgument(podman.release)};
    // The disk image from the package, where it has this Podman's: no download of it.
    std::unique_ptr<classroom::privateMachineImage> disk =
        package ? machineImageFromPackage(*package, podman.release) : nullptr;
    if (disk) {
      init.emplace_back(localImageFlag(podman.release));
      init.push_back(disk->path());
    }
    bridge::notify("Oppretter Podman-maskinen. Dette tar noen minutter …");
    base::error created = bridge::runWith(30min, kPodman, init, downloadProxy(), stillWorking).err;
    disk.reset();  // init has ended, whatever its result: the copy goes
    if (created) return base::wrap(created, "klarte ikke å opprette Podman-maskinen");
    list = podmanMachines(podman.release);  // a failure here counts as no machine running
  }

  if (!anyRunning(list.machines)) {
    bridge::notify("Starter språkmodellen …");
    bool started = false;
    if (base::error e = startPodmanMachine(stillWorking, &started)) return e;
    if (started && outcome) outcome->startedMachine = true;
  }

  if (!exists({"volume", "exists", kVolume})) {
    if (base::error e = bridge::run(60s, kPodman, {"volume", "create", kVolume}).err)
      return base::wrap(e, fmt::format("klarte ikke å opprette volumet {}", kVolume));
  }

  if (base::error e = startContainer(stillWorking, package)) return e;

  for (int probe = 0; probe < kServerProbes; ++probe) {
    if (server.ollamaUp()) {
      runtime::logf("Ollama kjører på http://localhost:11434");
      return {};
    }
    std::this_thread::sleep_for(pace.probePause);
  }
  return base::newError(kServerDidNotAnswer);
}

}  // namespace modelserver
