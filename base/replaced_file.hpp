// A file replaced whole or not at all: the new bytes go to "<target>.tmp", made anew by
// this process alone, are flushed to disk, and only the rename puts them in the target's
// place. A reader sees the old file or the new one, never half of one; a failure, or an
// owner that goes away before commit(), removes the temporary file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace base {

class replacedFile {
 public:
  // `mode` is given to the new file; with `exactMode` it is set as given, whatever the
  // process's umask, for a file other programs must be able to read.
  explicit replacedFile(std::string target, mode_t mode = 0666, bool exactMode = false);
  ~replacedFile();
  replacedFile(const replacedFile&) = delete;
  replacedFile& operator=(const replacedFile&) = delete;

  // Creates the temporary file; whatever stood at its path goes first.
  [[nodiscard]] error open();
  [[nodiscard]] error write(std::string_view piece);
  // Flushes, closes and renames over the target, then syncs the folder.
  [[nodiscard]] error commit();
  // Removes the temporary file, if this owner made one.
  void discard();

  const std::string& temporaryPath() const { return tmp_; }

 private:
  std::string target_;
  std::string tmp_;
  mode_t mode_;
  bool exactMode_;
  UniqueFd fd_;
  bool created_ = false;
};

// The whole of `bytes` as the file at `path`, by a replacedFile.
[[nodiscard]] error replaceFile(const std::string& path, std::string_view bytes, mode_t mode,
                                bool exactMode = false);

}  // namespace base
