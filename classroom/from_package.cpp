#include "classroom/from_package.hpp"

#include <map>
#include <memory>

#include "base/text.hpp"
#include "bridge/desktop.hpp"
#include "classroom/container_exec.hpp"
#include "classroom/container_names.hpp"
#include "classroom/model_archive.hpp"
#include "classroom/package_stream.hpp"
#include "classroom/staging_folder.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace classroom {

namespace {

using namespace std::chrono_literals;

std::string underHome(std::string_view relative) {
  return fmt::format("{}/{}", kServerHome, relative);
}
std::string underStaging(std::string_view relative) {
  return fmt::format("{}/{}", kStagingDir, relative);
}

// Into models/: the blobs first, the manifest last, so the server never lists a model
// whose blobs are not all there. One command in the container, as each is a round trip
// into the machine; the paths are its arguments, never part of the script.
constexpr const char* kMoveIntoPlace =
    R"sh(blobs=$1 manifests=$2 from=$3 to=$4 && shift 4 && )sh"
    R"sh(mkdir -p -- "$blobs" "$manifests" && mv -f -- "$@" "$blobs/" && mv -f -- "$from" "$to")sh";

base::error moveIntoPlace(const modelArchiveCheck& archive) {
  const std::string manifest = underHome(kManifestPath);
  std::vector<std::string> command{"sh",
                                   "-c",
                                   kMoveIntoPlace,
                                   "sh",
                                   underHome(kBlobsDir),
                                   manifest.substr(0, manifest.rfind('/')),
                                   underStaging(kManifestPath),
                                   manifest};
  std::map<std::string, bool> once;
  for (const manifestBlob& b : archive.manifest().blobs) {
    if (!once[b.Digest]) command.push_back(underStaging(blobPath(b.Digest)));
    once[b.Digest] = true;
  }
  return inContainer(5min, command);
}

// A package file opened for its one read; its size checked first, so that a file that
// cannot be the one pakke.json names starts no command.
struct [[nodiscard]] openedStream {
  std::shared_ptr<packageStream> stream;
  base::error err;
};
openedStream openStream(const classroomPackage& package, const std::string& name, int64_t bytes,
                        const std::string& sha256, bool walkArchive) {
  openedFile file = openInFolder(package.dirFd.get(), name);
  if (file.err) return {nullptr, file.err};
  if (file.bytes != bytes) {
    return {nullptr, base::newError(texts::sizeNotAsIndexSays(name, file.bytes, bytes))};
  }
  return {std::make_shared<packageStream>(std::move(file.fd), name, bytes, sha256, walkArchive),
          {}};
}

}  // namespace

bool hasImageFor(const classroomPackage& package, std::string_view arch) {
  return package.index.imageFor(arch) != nullptr;
}

bool hasModel(const classroomPackage& package) {
  return package.index.Model.has_value() && package.index.Model->Name == kPackagedModel;
}

base::error loadImageFromPackage(const classroomPackage& package, std::string_view reference,
                                 std::string_view arch, const bridge::progressTick& tick) {
  const packageImage* image = package.index.imageFor(arch);
  if (!image) return base::newError(texts::packageLacksOllamaFor(arch));
  if (image->Reference != reference) {
    return base::newError(texts::packageOllamaDiffers(image->Reference, reference));
  }
  bridge::notify(texts::checkingPackage());
  auto [stream, err] = openStream(package, image->File, image->Bytes, image->Sha256, false);
  if (err) return err;
  bridge::notify(texts::takingOllama());
  // podman load reads its standard input (the remote client on a Mac too): the bytes it
  // gets are the bytes that are hashed on their way to it.
  base::error loaded = bridge::runStreaming(60min, kPodman, {"load"}, {.source = stream}, tick).err;
  if (!loaded) return {};
  if (!stream->verified()) {
    // Podman may have had most of a file that is not the one pakke.json names. It was
    // loaded only because `image exists` said no: removed again before anything runs it.
    if (base::error e = bridge::run(60s, kPodman, {"rmi", "--ignore", std::string(reference)}).err)
      runtime::logLine(texts::couldNotRemoveAgain(reference, e));
  }
  return wrap(loaded, texts::couldNotTakeOllama());
}

base::error installModelFromPackage(const classroomPackage& package,
                                    const bridge::progressTick& tick) {
  if (!hasModel(package)) return base::newError(texts::packageLacksModel());
  const packageModel& model = *package.index.Model;
  bridge::notify(texts::checkingPackage());
  auto [stream, err] = openStream(package, model.File, model.Bytes, model.Sha256, true);
  if (err) return err;

  bridge::notify(texts::takingModel());
  stagingFolder staging;
  auto failed = [&](const base::error& e) {
    // The staging folder is the launcher's own half-written state: never left behind.
    if (base::error r = staging.remove()) runtime::logLine(texts::couldNotRemove(kStagingDir, r));
    return e;
  };
  // A folder left by a start that was cut off holds nothing worth keeping.
  if (base::error e = staging.make()) return failed(e);
  // The archive is walked as it streams: an entry that is not the model's never reaches
  // podman, and the copy is ended there. Each file is hashed in the container as it is
  // written, so nothing of it is read twice.
  auto [sums, copyErr] = unpackHashing(30min, kStagingDir, stream, tick);
  if (copyErr) return failed(wrap(copyErr, texts::couldNotCopyModel()));
  if (base::error e = checkLanded(stream->archive(), sums)) return failed(e);
  if (base::error e = moveIntoPlace(stream->archive())) return failed(e);
  if (base::error e = staging.remove()) runtime::logLine(texts::couldNotRemove(kStagingDir, e));
  return {};
}

}  // namespace classroom
