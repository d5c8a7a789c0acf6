// A file of a classroom package read once, straight through, as a command's standard
// input: what Podman gets is the bytes that were checked. Its SHA-256 is computed on the
// bytes as they pass, never more are read than pakke.json gives, and the last piece is
// held back until the sum is known to match, so that no command ever gets the whole of a
// file other than the one pakke.json names. The model's archive is walked on the way:
// an entry it refuses never reaches the command, not even its header.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "bridge/runner.hpp"
#include "classroom/model_archive.hpp"
#include "classroom/sha256.hpp"

namespace classroom {

// A share or a stick that gives no byte for this long has stopped answering.
inline constexpr std::chrono::minutes kPackageSilence{2};

class packageStream final : public bridge::inputSource {
 public:
  // `fd` open for reading at its start; `name` is for the messages. With `walkArchive`,
  // the bytes must be the model's archive (modelArchiveCheck).
  packageStream(base::UniqueFd fd, std::string name, int64_t bytes, std::string sha256,
                bool walkArchive);

  piece next() override;
  std::chrono::steady_clock::duration silenceLimit() const override { return kPackageSilence; }
  base::error silenceError() const override;

  // Once the stream has come to its end without an error: every byte pakke.json gives
  // was read, passed on, and had the sum it names.
  bool verified() const { return verified_; }
  int64_t bytesRead() const { return read_; }
  // The archive's walk, once verified (the manifest and its blobs).
  const modelArchiveCheck& archive() const { return archive_; }

 private:
  base::error fail(base::error e);

  base::UniqueFd fd_;
  std::string name_;
  int64_t bytes_;
  std::string sha256_;
  bool walk_;
  modelArchiveCheck archive_;
  classroom::sha256 hash_;
  int64_t read_ = 0;
  bool verified_ = false;
  bool failed_ = false;
  base::error failure_;  // once failed, every later call says so again
  std::vector<char> buf_;
  std::string carry_;  // bytes read and not yet passed on: a header the walk holds back
  std::string out_;    // carry_ and a piece together, when there is a carry
};

}  // namespace classroom
