// The model in a classroom package: a plain tar of llama3.2's manifest and the blobs it
// names, byte for byte as they lie under the server's /root/.ollama, and nothing else.
// The volume also holds the server's private key and perhaps other models: an archive
// with any other entry is refused before a byte of it reaches the volume.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "classroom/sha256.hpp"

namespace classroom {

inline constexpr const char* kPackagedModel = "llama3.2";
inline constexpr const char* kModelArchiveName = "llama3.2.tar";
// Relative to the server's home, /root/.ollama, as the archive names them.
inline constexpr const char* kManifestPath =
    "models/manifests/registry.ollama.ai/library/llama3.2/latest";
inline constexpr const char* kBlobsDir = "models/blobs";
// A manifest is a few kilobytes; one larger than this is no manifest.
inline constexpr size_t kMaxManifestBytes = 1024 * 1024;

struct manifestBlob {
  std::string Digest;  // "sha256:" and 64 hex digits
  int64_t Size = 0;    // 0 when the manifest does not say
};

struct modelManifest {
  std::vector<manifestBlob> blobs;  // the config, then every layer
};

struct [[nodiscard]] decodedManifest {
  modelManifest manifest;
  base::error err;
};

// An Ollama manifest: "config" and "layers", each with a sha256 "digest".
decodedManifest decodeModelManifest(std::string_view text);

// "models/blobs/sha256-<hex>" for "sha256:<hex>", as the server names its blob files.
std::string blobPath(std::string_view digest);

// Walks a tar as it is read, piece by piece, and checks that it holds exactly the
// manifest and the blobs it names, each once, each a plain file of the size the manifest
// gives, and after the end of the archive nothing but zeros. A blob that comes after the
// manifest is judged at its header, before a byte of it is passed on.
class modelArchiveCheck {
 public:
  base::error feed(std::string_view piece);
  // After the last piece.
  base::error finish();
  // How many of the bytes fed so far belong to a header block not yet whole, and so not
  // yet judged: what passes the archive on holds them back until the next piece.
  size_t heldBack() const { return block_.size(); }

  const modelManifest& manifest() const { return manifest_; }
  // The manifest's own sum, for the check after the copy.
  const std::string& manifestSha256() const { return manifestSha_; }

 private:
  base::error header(const unsigned char* block);
  // The manifest's text is all in: decoded now, so that the blobs after it are judged
  // by their headers.
  base::error manifestRead();
  // A blob entry against the manifest: named by it, of its size.
  base::error blobAgainstManifest(const std::string& path, uint64_t size) const;

  std::string block_;        // a header block still being gathered
  uint64_t dataLeft_ = 0;    // bytes of the current entry (with its padding) still to come
  uint64_t padding_ = 0;     // of dataLeft_, how many are padding
  bool inManifest_ = false;  // the current entry is the manifest: keep its text
  bool ended_ = false;       // the end-of-archive block was seen
  std::string manifestText_;
  bool manifestSeen_ = false;
  bool manifestDecoded_ = false;  // manifest_ holds it, and manifestSha_ its sum
  std::set<std::string> blobs_;   // blob entries seen, by path
  std::vector<std::pair<std::string, uint64_t>> blobSizes_;
  modelManifest manifest_;
  std::string manifestSha_;
};

// Whether the model landed as it was sent: `sumLines` is what the container's sha256sum
// said of each entry as it was written ("<64 hex>  <path>" a line, unpackHashing), and
// every file of the model (the manifest and each blob it names) must be there with the
// sum the walk knows. A copy cut at an entry's boundary leaves whole files out without a
// word; one cut or spoiled within a file leaves a sum that differs.
base::error checkLanded(const modelArchiveCheck& archive, std::string_view sumLines);

}  // namespace classroom
