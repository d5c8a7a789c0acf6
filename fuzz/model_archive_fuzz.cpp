// The model's archive from a stick, walked as it is read: the check must not crash, must
// give the same verdict however the file is cut into reads, and what it accepts must
// name only blobs of valid sums.
//
// fuzz: -max_len=65536

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "classroom/model_archive.hpp"
#include "classroom/sha256.hpp"

namespace {

base::error check(std::string_view archive, size_t piece, classroom::modelArchiveCheck& c) {
  for (size_t at = 0; at < archive.size(); at += piece) {
    if (base::error e = c.feed(archive.substr(at, piece))) return e;
  }
  return c.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 97 * 13;
  const std::string_view archive(reinterpret_cast<const char*>(data) + 1, size - 1);
  classroom::modelArchiveCheck whole;
  classroom::modelArchiveCheck pieces;
  base::error a = check(archive, archive.size() + 1, whole);
  base::error b = check(archive, piece, pieces);
  if (static_cast<bool>(a) != static_cast<bool>(b)) std::abort();
  if (a) return 0;
  if (whole.manifest().blobs.empty() || whole.manifestSha256() != pieces.manifestSha256()) {
    std::abort();
  }
  for (const classroom::manifestBlob& blob : whole.manifest().blobs) {
    if (blob.Digest.size() != 71 || !classroom::isSha256Hex(blob.Digest.substr(7))) std::abort();
  }
  return 0;
}
