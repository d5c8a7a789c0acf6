// Turns the download stream's lines into at most three progress notices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace modelserver {

// Splits a byte stream into lines. A line may grow to kMaxLine; a longer one ends the
// stream, as if the server had stopped there.
class lineSplitter {
 public:
  static constexpr size_t kInitialBuffer = 64 * 1024;
  static constexpr size_t kMaxLine = 1024 * 1024;

  // `maxLine` is for tests, which reach the limit with short lines.
  explicit lineSplitter(size_t maxLine = kMaxLine) : maxLine_(maxLine) {
    pending_.reserve(maxLine < kInitialBuffer ? maxLine : kInitialBuffer);
  }

  // Feeds bytes; calls onLine(line) for each whole line. False once the stream must
  // end (over-long line, or onLine said stop).
  template <class F>
  bool feed(std::string_view bytes, F&& onLine) {
    if (overlong_) return false;
    while (!bytes.empty()) {
      size_t nl = bytes.find('\n');
      std::string_view part = bytes.substr(0, nl);
      if (pending_.size() + part.size() >= maxLine_) {
        overlong_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
        return false;
      }
      if (nl == std::string_view::npos) {
        pending_.append(part);
        return true;
      }
      bool goOn;
      if (pending_.empty()) {
        goOn = onLine(part);
      } else {
        pending_.append(part);
        goOn = onLine(std::string_view(pending_));
        pending_.clear();
      }
      if (!goOn) return false;
      bytes.remove_prefix(nl + 1);
    }
    return true;
  }

  // The last line when the stream ended without a line feed.
  template <class F>
  void finish(F&& onLine) {
    if (!overlong_ && !pending_.empty()) onLine(std::string_view(pending_));
    pending_.clear();
  }

 private:
  size_t maxLine_;
  std::string pending_;
  bool overlong_ = false;
};

// The rule for notices: only parts above 1 GiB count; a notice when the percentage
// reaches the next threshold (25, 50, 75), which then rises by 25.
class progressThresholds {
 public:
  // The percentage to announce for this line, if any.
  std::optional<int64_t> next(int64_t total, int64_t completed);

 private:
  int64_t threshold_ = 25;
};

int64_t percentOf(int64_t completed, int64_t total);

}  // namespace modelserver
