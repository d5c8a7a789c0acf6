// Making a classroom package from a Mac that has started: the image as podman saves it,
// the model as a tar of its manifest and blobs streamed out of the container, and
// pakke.json written last, so a folder without it, or with an older one, is never taken
// for a complete package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "classroom/machine_image.hpp"

namespace classroom {

struct makerOutput {
  // One line for the person at the Terminal: each step, and a progress line at most every
  // `progressEvery` during a long one.
  std::function<void(std::string_view line)> say;
  std::chrono::milliseconds progressEvery = std::chrono::seconds(5);
  // Called with a file's name the moment it stands in the package folder under that name
  // (created, or renamed into place), while a signal's cleanup waits for the step to be
  // on its list: lets a test see that no cleanup comes in between.
  std::function<void(std::string_view name)> fileInPlace = nullptr;
  // The Ollama release the image holds, recorded on its entry in pakke.json ("" records
  // none): a first start refuses an image with a known hole.
  std::string ollamaVersion = std::string();
};

struct [[nodiscard]] madePackage {
  std::string dir;    // DIR/Fjelltavlaren-pakke
  int64_t bytes = 0;  // of every file pakke.json names
  base::error err;
};

// Into `dir`/Fjelltavlaren-pakke: the image `reference` for `arch` and llama3.2, and,
// with a `machine` source, the disk image Podman kept, keeping an earlier package's
// image for the other arch and its disk images of other kinds. On failure nothing
// half-written stays (no .partial file) and an existing pakke.json is left as it was.
madePackage makePackage(const std::string& dir, std::string_view reference, std::string_view arch,
                        const makerOutput& out, const machineImageSource* machine = nullptr);

// "3,4 GB": gigabytes with one decimal and a decimal comma, as Norwegian writes them.
std::string gigabytes(int64_t bytes);

}  // namespace classroom
