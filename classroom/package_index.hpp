// pakke.json: what a classroom package holds, as the Mac that made it wrote it. Read with
// the suspicion a file from a USB stick deserves: bounded in size and depth, every file
// name a plain name inside the package folder, every sum and size present.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace classroom {

inline constexpr const char* kPackageFolderName = "Fjelltavlaren-pakke";
inline constexpr const char* kIndexName = "pakke.json";
inline constexpr int64_t kPackageFormat = 1;
// A real pakke.json is a few hundred bytes; more than this is not one.
inline constexpr size_t kMaxIndexBytes = 64 * 1024;
// The format nests three levels; unknown keys may add a few, never hundreds.
inline constexpr size_t kMaxIndexDepth = 16;

struct packageImage {
  std::string Reference;  // as the launcher names the image: registry host + "/ollama/ollama"
  std::string Arch;       // "amd64" or "arm64": the Podman machine's, which is the Mac's
  // The Ollama release the image holds, as its server reported it when the package was
  // made; "" in a package made before makers recorded it.
  std::string Ollama = std::string();
  std::string File;  // a plain name in the package folder
  int64_t Bytes = 0;
  std::string Sha256;  // 64 lower-case hex digits
};

struct packageModel {
  std::string Name;
  std::string File;
  int64_t Bytes = 0;
  std::string Sha256;
};

// The Podman machine's disk image, as the Podman that made the package downloaded it: a
// first start with the same Podman major.minor, disk type and processor boots from it
// instead of downloading it. An older launcher ignores the whole list.
struct packageMachine {
  std::string Podman;  // "5.8": the disk follows the client's major.minor
  std::string Disk;    // "applehv" (5.x and 6.x, libkrun too) or "qemu" (4.9)
  std::string Arch;    // "arm64" or "amd64"
  std::string File;
  int64_t Bytes = 0;
  std::string Sha256;
  // "sha256:<64 hex>": the digest of the disk artifact's manifest in Podman's registry,
  // which Podman named its download after (5.x, 6.x); empty in a package made before
  // it was recorded, or for 4.9. The file's own sum is the package's word; this one
  // lets the registry vouch for the file.
  std::string Manifest{};
  // 4.9: the name Fedora CoreOS gave the disk (fedora-coreos-<release>-qemu.<arch>.qcow2.xz),
  // which Podman kept its download by; empty when the download had no such name. It
  // lets Fedora CoreOS's build metadata vouch for the file.
  std::string Upstream{};
};

struct packageIndex {
  int64_t Format = 0;
  std::string Made;  // local time with offset, for the person who looks inside
  std::vector<packageImage> Images;
  std::optional<packageModel> Model;
  std::vector<packageMachine> Machines;

  const packageImage* imageFor(std::string_view arch) const;
  const packageMachine* machineFor(std::string_view podman, std::string_view disk,
                                   std::string_view arch) const;
};

struct [[nodiscard]] decodedIndex {
  packageIndex index;
  base::error err;
};

// The whole text must be one JSON object of format 1 whose entries are all complete and
// name plain files; otherwise the package is not used at all.
decodedIndex decodePackageIndex(std::string_view text);
// Indented for the person who opens it; read back by decodePackageIndex.
std::string encodePackageIndex(const packageIndex& index);

// A name that stays in the folder it is looked up in: no separator, not "." or "..",
// no NUL, not empty, at most 255 bytes.
bool isPlainFileName(std::string_view name);

}  // namespace classroom
