#include "launcher/package_command.hpp"

#include <string_view>

#include "bridge/runner.hpp"
#include "classroom/package_maker.hpp"
#include "launcher/terminal_lines.hpp"
#include "modelserver/machine_disk.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/ollama_version.hpp"
#include "modelserver/podman_machines.hpp"
#include "modelserver/podman_release.hpp"
#include "modelserver/podman_settings.hpp"
#include "runtime/program_path.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace launcher {

namespace {

using namespace std::chrono_literals;

// The package is made from what a started Mac has: the container, and the model in a
// server that answers.
bool sourceReady() {
  if (bridge::run(60s, modelserver::kPodman, {"container", "exists", modelserver::kContainer}).err)
    return false;
  modelserver::ollamaClient server;
  if (!server.ollamaUp()) return false;
  modelserver::modelPresence model = server.haveModel();
  return model.present;
}

// The image is packed only from a server without a known hole: a package must never
// spread one to a class. Its version, read so, goes on the image's entry.
base::error currentOllama(std::string& version) {
  modelserver::ollamaClient server;
  modelserver::serverVersion v = server.version();
  if (v.err) {
    runtime::logf(texts::ollamaVersionUnreadable, v.err);
    return base::fromOutside(base::newError(
        texts::makerOllamaVersionUnknown(v.err.message(), modelserver::kNewestSecurityFix)));
  }
  runtime::logf(texts::ollamaAnswersVersion, v.text);
  switch (modelserver::judgeVersion(v.text)) {
    case modelserver::versionVerdict::older:
      return base::newError(texts::makerOllamaHasHoles(v.text, modelserver::kNewestSecurityFix));
    case modelserver::versionVerdict::unknown:
      return base::fromOutside(base::newError(
          texts::makerOllamaVersionUnknown(v.text, modelserver::kNewestSecurityFix)));
    case modelserver::versionVerdict::current:
      break;
  }
  version = std::move(v.text);
  return {};
}

}  // namespace

int makePackageCommand(const std::string& dir) {
  const std::optional<instanceLock> lock = startCommand();
  if (!lock) return 1;
  runtime::logf(texts::makingPackageIn, dir);
  const auto fail = commandFailed;
  writeLine(1, texts::checkingStarted());
  if (!sourceReady()) {
    return fail(base::newError(texts::notStartedYet()));
  }
  std::string ollamaVersion;
  if (base::error e = currentOllama(ollamaVersion)) return fail(e);
  // The machine's disk image as this Mac's Podman keeps it, for the class's first starts.
  const modelserver::podmanRelease release = modelserver::readPodmanVersion();
  const modelserver::machineList machines = modelserver::podmanMachines(release);
  const std::optional<classroom::machineImageSource> disk =
      modelserver::machineImageSourceFor(release, machines.machines);
  classroom::madePackage made = classroom::makePackage(
      dir, modelserver::kOllamaImage, runtime::machineArch(),
      {.say = sayLine, .ollamaVersion = ollamaVersion}, disk ? &*disk : nullptr);
  if (made.err) return fail(made.err);
  sayLine(texts::packageReady(made.dir, classroom::gigabytes(made.bytes)));
  return 0;
}

}  // namespace launcher
