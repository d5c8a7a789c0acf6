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
// whose blobs are not all there.
base::error moveIntoPlace(const modelArchiveCheck& archive) {
  std::string manifestDir = underHome(kManifestPath);
  manifestDir = manifestDir.substr(0, manifestDir.rfind('/'));
  if (base::error e = inContainer(60s, {"mkdir", "-p", underHome(kBlobsDir), manifestDir}))
    return e;
  std::vector<std::string> blobs{"mv", "-f"};
  std::map<std::string, bool> once;
  for (const manifestBlob& b : archive.manifest().blobs) {
    if (!once[b.Digest]) blobs.push_back(underStaging(blobPath(b.Digest)));
    once[b.Digest] = true;
  }
  blobs.push_back(underHome(kBlobsDir) + "/");
  if (base::error e = inContainer(5min, blobs)) return e;
  return inContainer(60s, {"mv", "-f", underStaging(kManifestPath), underHome(kManifestPath)});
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
