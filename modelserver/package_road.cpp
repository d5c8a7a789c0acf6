#include "modelserver/package_road.hpp"

#include "bridge/desktop.hpp"
#include "classroom/from_package.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/ollama_version.hpp"
#include "modelserver/podman_settings.hpp"
#include "runtime/program_path.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace modelserver {

using namespace std::chrono_literals;

namespace {

void notUsed(const base::error& why) {
  runtime::logf(texts::packageNotUsed, why);
}

}  // namespace

bool imageFromPackage(classroom::packageSearch& package, const bridge::progressTick& tick) {
  const classroom::classroomPackage* found = package.get();
  const std::string arch = runtime::machineArch();
  if (!found || !classroom::hasImageFor(*found, arch)) return false;
  // A package made before makers recorded the version is loaded as it always was; the
  // next start offers the renewal if it is old.
  const std::string& packed = found->index.imageFor(arch)->Ollama;
  if (judgeVersion(packed) == versionVerdict::older) {
    runtime::logf(texts::packageOllamaHasHoles, packed);
    return false;
  }
  if (base::error e = classroom::loadImageFromPackage(*found, kOllamaImage, arch, tick)) {
    notUsed(e);
    return false;
  }
  // What podman loaded must be what the container is made from.
  if (bridge::run(60s, kPodman, {"image", "exists", kOllamaImage}).err) {
    notUsed(base::newError(texts::imageMissingAfterLoad(kOllamaImage)));
    return false;
  }
  return true;
}

bool modelFromPackage(classroom::packageSearch& package, ollamaClient& server) {
  const classroom::classroomPackage* found = package.get();
  if (!found || !classroom::hasModel(*found)) return false;
  // Only into the launcher's own container: another server's folder is not ours to write.
  if (bridge::run(60s, kPodman, {"container", "exists", kContainer}).err) return false;
  if (base::error e = classroom::installModelFromPackage(*found, bridge::heartbeat())) {
    notUsed(e);
    return false;
  }
  modelPresence after = server.haveModel();
  if (!after.present) {
    notUsed(after.err ? after.err : base::newError(texts::modelMissingAfterCopy()));
    return false;
  }
  runtime::logf(texts::modelReady);
  return true;
}

}  // namespace modelserver
