// The Podman machine's disk image in the classroom package. The maker copies the one
// this Mac's Podman downloaded and kept; a first start boots from a private copy of it
// instead of downloading about 0.9 GB per Mac.
//
// Why a private copy and not the file on the stick: Podman reads the image by its path
// and does not check its format, and the disk is the whole VM, which mounts the
// teacher's /Users. A file swapped on the stick after the check would decide what runs
// with the teacher's files; a copy made in the read that sums it, in a folder only this
// user can write, is the file that was checked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "bridge/runner.hpp"
#include "bridge/termination_signals.hpp"
#include "classroom/package_folder.hpp"

namespace classroom {

// Which disk image: the Podman major.minor ("5.8"), its disk type ("applehv", "qemu")
// and the processor ("arm64", "amd64").
struct machineImageKind {
  std::string podman;
  std::string disk;
  std::string arch;
};

// The private copy, removed when its owner goes away, and by the signal thread when the
// launcher is ended while `machine init` reads it (about 1 GB the next start would
// otherwise find).
class privateMachineImage {
 public:
  privateMachineImage(base::UniqueFd dir, std::string dirPath, std::string name);
  ~privateMachineImage();
  privateMachineImage(const privateMachineImage&) = delete;
  privateMachineImage& operator=(const privateMachineImage&) = delete;
  // What `podman machine init` is given.
  std::string path() const { return dirPath_ + "/" + name_; }

 private:
  base::UniqueFd dir_;
  std::string dirPath_;
  std::string name_;
  bridge::cleanupOnSignal onSignal_;  // last: no longer registered once the removal runs
};

struct [[nodiscard]] machineImageCopy {
  std::unique_ptr<privateMachineImage> image;
  base::error err;
  bool notVouched = false;  // err is why nobody vouches for the disk: nothing was copied
};

// Asked before a byte is copied whether the package's disk `entry` may boot the machine
// (`onlyRoots`: the file's open descriptor shows one only root may change); an error
// refuses it. The figures to vouch for are pakke.json's: the one read holds the copy to
// them, and a copy that differs is never kept.
using diskVouch = std::function<base::error(const packageMachine& entry, bool onlyRoots)>;

// ~/Library/Caches/Fjelltavlaren: the launcher's own folder, 0700.
std::string privateCacheDir();

// What launchers ended by SIGKILL or a power cut during a private copy left in
// `privateDir` (up to 0.9 GB each): every copy there. Only for a launcher that holds the
// single-instance lock, so that no other launcher is making or booting from a copy.
void removeLeftoverMachineImages(const std::string& privateDir);

// The package's disk image of `kind`, once `vouch` has no objection, copied into
// `privateDir` (made 0700 if missing; refused when it is a link or another user's) in the
// one read that sums it, and kept only when the sum and size are those pakke.json gives.
// Any failure leaves no copy. The copy has the bounds of every package read (two minutes
// without a byte end it; `tick` gives signs of life during a long one).
machineImageCopy copyMachineImage(const classroomPackage& package, const machineImageKind& kind,
                                  const std::string& privateDir, const diskVouch& vouch,
                                  const bridge::progressTick& tick = {});

// `bytes` of `from` (a package file, open at its start) into `to` in one read, summed
// as they pass and held to `sha256`, with the package stream's bounds (packageStream,
// bridge::drainSource). `name` is for the messages.
base::error copyFromPackage(base::UniqueFd from, int to, const std::string& name, int64_t bytes,
                            const std::string& sha256, const bridge::progressTick& tick);

// Where the maker looks for the disk image Podman kept: its cache folders (the one of the
// machine's provider first) and how its downloads are named there.
struct machineImageSource {
  machineImageKind kind;
  std::vector<std::string> cacheDirs;
  std::string suffix;  // ".raw.zst" (5.x, 6.0.1+) or ".qcow2.xz" (4.9)
};

struct [[nodiscard]] savedMachineImage {
  bool found = false;  // the cache held one
  packageMachine entry;
  base::error err;
};

// The newest download in the source's cache folders (a regular file with the suffix:
// never the machine's sparse working disk, which lies elsewhere and is named otherwise),
// copied into `to` (the maker's own new file, `partialName` in messages) in the read that
// sums it, and synced; the entry names `file`. Written through the descriptor the maker
// created, never reopened by its path.
savedMachineImage saveMachineImage(int to, std::string_view partialName, const std::string& file,
                                   const machineImageSource& source);

// The package file name for `kind`: "maskin-5.8-applehv-arm64.raw.zst".
std::string machineImageFileName(const machineImageKind& kind, std::string_view suffix);

}  // namespace classroom
