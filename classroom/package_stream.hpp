// A file of a classroom package read once, straight through, as a command's standard
// input: what Podman gets is the bytes that were checked. Its SHA-256 is computed on the
// bytes as they pass, never more are read than pakke.json gives, and the last piece is
// held back until the sum is known to match, so that no command ever gets the whole of a
// file other than the one pakke.json names. The model's archive is walked on the way:
// an entry it refuses never reaches the command, not even its header. The reading runs
// a little ahead of the rest, on a thread of its own (readAhead): a stick never waits
// while a piece is hashed and handed on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "bridge/runner.hpp"
#include "classroom/model_archive.hpp"
#include "classroom/read_ahead.hpp"
#include "classroom/sha256.hpp"

namespace classroom {

// A share or a stick that gives no byte for this long has stopped answering.
inline constexpr std::chrono::minutes kPackageSilence{2};

// What every read of a package shares: a share that gives no byte for kPackageSilence
// ends it with "klassepakken svarte ikke på 2 minutter". Fed to a command
// (bridge::runStreaming) or drained into the launcher's own file (bridge::drainSource).
class packageSource : public bridge::inputSource {
 public:
  std::chrono::steady_clock::duration silenceLimit() const final { return kPackageSilence; }
  base::error silenceError() const final;
};

// A small package file (pakke.json) as it is, to its end, from where `fd` stands; the
// taker bounds its size. `cannotRead` heads the error of a failed read.
class packageFileRead final : public packageSource {
 public:
  packageFileRead(base::UniqueFd fd, std::string cannotRead);
  piece next() override;

 private:
  base::UniqueFd fd_;
  std::string cannotRead_;
  std::vector<char> buf_;
};

class packageStream final : public packageSource {
 public:
  // `fd` open for reading at its start; `name` is for the messages. With `walkArchive`,
  // the bytes must be the model's archive (modelArchiveCheck).
  packageStream(base::UniqueFd fd, std::string name, int64_t bytes, std::string sha256,
                bool walkArchive);

  piece next() override;

  // Once the stream has come to its end without an error: every byte pakke.json gives
  // was read, passed on, and had the sum it names. Safe to ask from any thread: a read
  // that outlasted the silence bound goes on in the runner's feeder, which may still
  // come to the end after the command has failed.
  bool verified() const { return verified_.load(std::memory_order_acquire); }
  int64_t bytesRead() const { return read_; }
  // The archive's walk, once verified (the manifest and its blobs).
  const modelArchiveCheck& archive() const { return archive_; }

 private:
  base::error fail(base::error e);

  std::string name_;
  int64_t bytes_;
  std::string sha256_;
  bool walk_;
  modelArchiveCheck archive_;
  classroom::sha256 hash_;
  int64_t read_ = 0;
  std::atomic<bool> verified_{false};
  bool failed_ = false;
  base::error failure_;  // once failed, every later call says so again
  readAhead reader_;     // last: it reads from construction on, and stops first
  std::string carry_;    // bytes read and not yet passed on: a header the walk holds back
  std::string out_;      // carry_ and a piece together, when there is a carry
};

}  // namespace classroom
