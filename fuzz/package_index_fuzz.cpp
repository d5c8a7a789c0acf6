// pakke.json from a stick: the decoder must not crash, must refuse any index that names
// a file outside the package folder or lacks a sum or size, and what it accepts must
// read back the same once written.
//
// fuzz: -max_len=70000

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "classroom/package_index.hpp"
#include "classroom/sha256.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  classroom::decodedIndex d = classroom::decodePackageIndex(text);
  if (d.err) {
    if (d.err.message().empty()) std::abort();
    if (base::toValidUtf8(d.err.message()) != d.err.message()) std::abort();
    return 0;
  }
  if (d.index.Format != classroom::kPackageFormat) std::abort();
  for (const classroom::packageImage& i : d.index.Images) {
    if (!classroom::isPlainFileName(i.File) || !classroom::isSha256Hex(i.Sha256)) std::abort();
    if (i.Bytes <= 0 || (i.Arch != "amd64" && i.Arch != "arm64")) std::abort();
    if (d.index.imageFor(i.Arch) != &i) std::abort();  // one entry per arch
  }
  if (d.index.Model) {
    if (!classroom::isPlainFileName(d.index.Model->File)) std::abort();
    if (!classroom::isSha256Hex(d.index.Model->Sha256) || d.index.Model->Bytes <= 0) std::abort();
  }
  for (const classroom::packageMachine& m : d.index.Machines) {
    if (!classroom::isPlainFileName(m.File) || !classroom::isSha256Hex(m.Sha256)) std::abort();
    if (m.Bytes <= 0 || m.Podman.empty() || m.Disk.empty() || m.Arch.empty()) std::abort();
    if (d.index.machineFor(m.Podman, m.Disk, m.Arch) != &m) std::abort();  // one per kind
  }
  const std::string written = classroom::encodePackageIndex(d.index);
  classroom::decodedIndex again = classroom::decodePackageIndex(written);
  if (again.err || classroom::encodePackageIndex(again.index) != written) std::abort();
  return 0;
}
