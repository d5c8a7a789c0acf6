#include "modelserver/machine_disk.hpp"

#include "bridge/desktop.hpp"
#include "runtime/paths.hpp"
#include "runtime/program_path.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace modelserver {

std::optional<classroom::machineImageKind> machineImageKindFor(const podmanRelease& release) {
  std::string_view disk = machineDiskType(release);
  std::string arch = runtime::machineArch();
  if (disk.empty() || arch.empty()) return std::nullopt;
  return classroom::machineImageKind{release.majorMinor(), std::string(disk), arch};
}

std::optional<classroom::machineImageSource> machineImageSourceFor(
    const podmanRelease& release, const std::vector<podmanMachine>& machines) {
  std::optional<classroom::machineImageKind> kind = machineImageKindFor(release);
  if (!kind) return std::nullopt;
  const std::string root =
      runtime::joinPath({runtime::homeDir(), ".local/share/containers/podman/machine"});
  auto cache = [&](std::string_view provider) {
    return runtime::joinPath({root, provider, "cache"});
  };
  classroom::machineImageSource source{.kind = *kind, .cacheDirs = {}, .suffix = ".raw.zst"};
  if (kind->disk == "qemu") {
    source.cacheDirs = {cache("qemu")};
    source.suffix = ".qcow2.xz";
    return source;
  }
  for (const podmanMachine& m : machines) {
    if (m.VMType == "applehv" || m.VMType == "libkrun") source.cacheDirs.push_back(cache(m.VMType));
  }
  for (const char* provider : {"applehv", "libkrun"}) source.cacheDirs.push_back(cache(provider));
  return source;
}

std::unique_ptr<classroom::privateMachineImage> machineImageFromPackage(
    classroom::packageSearch& package, const podmanRelease& release,
    const bridge::progressTick& tick, const classroom::registryWay& registry) {
  const classroom::classroomPackage* found = package.get();
  if (!found) return nullptr;
  auto notUsed = [](const base::error& why) {
    runtime::logLine(texts::machineImageNotUsed(why));
    return nullptr;
  };
  std::optional<classroom::machineImageKind> kind = machineImageKindFor(release);
  if (!kind)
    return notUsed(base::newError(std::string(texts::say(texts::id::podmanVersionNotKnown))));
  if (!found->index.machineFor(kind->podman, kind->disk, kind->arch)) {
    return notUsed(base::newError(texts::noMachineImageFor(kind->podman, kind->disk, kind->arch)));
  }
  bridge::notify(texts::machineImageFromPackage());
  auto vouch = [&](const classroom::packageMachine& entry, bool onlyRoots) {
    return classroom::whyDiskNotVouched(*found, entry, {entry.Bytes, entry.Sha256}, onlyRoots,
                                        registry);
  };
  classroom::machineImageCopy copy =
      classroom::copyMachineImage(*found, *kind, classroom::privateCacheDir(), vouch, tick);
  if (copy.notVouched) {
    runtime::logLine(texts::machineDiskNotVouched(copy.err));
    return nullptr;
  }
  if (copy.err) return notUsed(copy.err);
  return std::move(copy.image);
}

}  // namespace modelserver
