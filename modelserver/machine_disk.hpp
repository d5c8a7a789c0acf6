// The machine's disk image and the classroom package, on Podman's side: which kind this
// Mac's Podman boots, where that Podman keeps the one it downloaded (for the maker), and
// the private copy a first start gives `podman machine init` in place of a download.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classroom/machine_image.hpp"
#include "classroom/machine_vouch.hpp"
#include "classroom/package_search.hpp"
#include "modelserver/podman_machines.hpp"
#include "modelserver/podman_release.hpp"

namespace modelserver {

// The disk `release` boots on this Mac: its major.minor, "qemu" or "applehv" (whatever
// the provider: libkrun boots applehv's disk) and the Mac's processor. Nothing for an
// unknown release, which is never given a disk image.
std::optional<classroom::machineImageKind> machineImageKindFor(const podmanRelease& release);

// Where `release` keeps its downloads under HOME: 4.9 in machine/qemu/cache as
// "….qcow2.xz", 5.x and 6.0.1+ in machine/<provider>/cache as "<digest>.raw.zst", the
// provider of the listed machines first.
std::optional<classroom::machineImageSource> machineImageSourceFor(
    const podmanRelease& release, const std::vector<podmanMachine>& machines);

// The package's disk image for this Mac and `release`, copied and checked into the
// launcher's private folder, with "Henter maskinens diskbilde fra klassepakken …" said
// first; nothing, with the reason in the log, when the package cannot serve.
// The copy gives `tick`'s signs of life. The disk is kept only when IT placed the package or
// Podman's registry (`registry`: quay.io through the run's proxy, a stand-in in tests) vouches for
// it; otherwise "Maskinens diskbilde i klassepakken ble ikke brukt: …" and nothing.
std::unique_ptr<classroom::privateMachineImage> machineImageFromPackage(
    classroom::packageSearch& package, const podmanRelease& release,
    const bridge::progressTick& tick = {},
    const classroom::registryWay& registry = classroom::podmansRegistry());

}  // namespace modelserver
