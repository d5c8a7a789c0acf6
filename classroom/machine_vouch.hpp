// Who vouches for the machine's disk image in a classroom package. The package's sums
// come from the same stick as its files: they prove only that a file did not change
// between two reads. The disk is the whole machine, which mounts the teacher's /Users,
// so it reaches `podman machine init` only on another's word: Podman's registry, which
// names the disk artifact's manifest by its digest (the name Podman gave its download),
// Fedora CoreOS, whose build metadata gives the SHA-256 of 4.9's QEMU disk under the
// upstream name Podman kept it by, or IT, which put the package where only an
// administrator can change it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "classroom/package_folder.hpp"

namespace classroom {

// Where Podman 5.x and 6.x pull the machine's disk from: quay.io/podman/machine-os.
inline constexpr const char* kMachineOsRegistry = "https://quay.io";
inline constexpr const char* kMachineOsService = "quay.io";
inline constexpr const char* kMachineOsRepository = "podman/machine-os";
// A disk artifact's manifest is well under a kilobyte; a token a few.
inline constexpr size_t kMaxRegistryAnswerBytes = 64 * 1024;
inline constexpr std::chrono::seconds kRegistryTimeLimit{30};
// Where Fedora CoreOS publishes each build's meta.json (tens of KiB; the bound is ample).
inline constexpr const char* kFedoraCoreOsBuilds = "https://builds.coreos.fedoraproject.org";
inline constexpr size_t kMaxBuildMetadataBytes = 1024 * 1024;

// The disk file's size and SHA-256, as pakke.json gives them: the one read that makes the
// private copy holds the copy to them.
struct diskFigures {
  int64_t bytes = 0;
  std::string sha256;  // 64 lower-case hex digits
};

// The registry's answer for `digest` ("sha256:<hex>") judged against the disk: the
// answer's own SHA-256 is the digest, it is a manifest with exactly one layer, and that
// layer's digest and size are the file's. The error says which does not hold.
base::error checkMachineManifest(std::string_view answer, std::string_view digest,
                                 const diskFigures& disk);

// How those who vouch are reached: the registry's address and Fedora CoreOS's (https
// only; tests give a stand-in's) and the HTTP client's options (the school's proxy, the
// time limit).
struct registryWay {
  std::string base = kMachineOsRegistry;
  std::string service = kMachineOsService;
  std::string fedoraCoreOs = kFedoraCoreOsBuilds;
  base::httpClientOptions http{};
};

// The manifest `digest` fetched from the repository Podman pulls from, with the
// anonymous pull token the registry hands out, each answer at most
// kMaxRegistryAnswerBytes, and judged by checkMachineManifest. Nothing when the
// registry vouches for the disk; otherwise why not (unreachable, a refusal, a mismatch).
base::error askRegistryForDisk(std::string_view digest, const diskFigures& disk,
                               const registryWay& way);

// A Fedora CoreOS build's QEMU disk as its upstream file name gives it:
// fedora-coreos-<release>-qemu.<arch>.qcow2.xz, the release four numbers whose third
// names the stream (1 next, 2 testing, 3 stable).
struct coreosDiskName {
  std::string release;  // "39.20240210.2.0"
  std::string stream;   // "testing"
  std::string arch;     // "x86_64" or "aarch64"
};
// Nothing unless `name` is exactly such a name.
std::optional<coreosDiskName> parseCoreosDiskName(std::string_view name);

// The build's meta.json judged against the disk: its images.qemu entry has `name` as its
// path, the file's SHA-256 as its sha256, and (when it gives one) the file's size.
base::error checkBuildMetadata(std::string_view answer, std::string_view name,
                               const diskFigures& disk);

// The meta.json of the build `upstreamName` names, for the processor the package entry
// is for (`arch`: "amd64" or "arm64"), fetched from Fedora CoreOS (at most
// kMaxBuildMetadataBytes) and judged by checkBuildMetadata. Nothing when Fedora CoreOS
// vouches for the disk; otherwise why not.
base::error askFedoraCoreOsForDisk(std::string_view upstreamName, std::string_view arch,
                                   const diskFigures& disk, const registryWay& way);

// The way the launcher itself takes: quay.io and Fedora CoreOS through the proxy this run uses.
registryWay podmansRegistry();

// Whether IT put the package where only an administrator can change it: found in IT's
// PackageFolder or the managed folder, and the folder, pakke.json and the disk file
// (`diskOnlyRoots`, as its open descriptor showed) all root's and writable by no group
// or other account, on the Mac's own disk.
bool placedByIt(const classroomPackage& package, bool diskOnlyRoots);

// Why the disk image `entry` of `package`, of `disk`'s figures, may not boot the
// machine; nothing when IT placed it (no request is made then) or the registry vouches
// for it: Podman's registry for 5.x and 6.x, Fedora CoreOS for 4.9. A package without the
// manifest's digest or the upstream name has IT's word only.
base::error whyDiskNotVouched(const classroomPackage& package, const packageMachine& entry,
                              const diskFigures& disk, bool diskOnlyRoots, const registryWay& way);

}  // namespace classroom
