#include "modelserver/pull_progress.hpp"

#include <limits>

namespace modelserver {

int64_t percentOf(int64_t completed, int64_t total) {
  // completed × 100 ÷ total without overflowing for absurd sizes.
  int64_t whole = completed / total;
  int64_t rest = completed % total;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (whole > kMax / 100) return kMax;
  int64_t fraction = rest <= kMax / 100
                         ? rest * 100 / total
                         : static_cast<int64_t>(static_cast<long double>(rest) * 100 / total);
  return whole * 100 + fraction;
}

std::optional<int64_t> progressThresholds::next(int64_t total, int64_t completed) {
  constexpr int64_t kOneGiB = 1073741824;
  if (total <= kOneGiB || completed <= 0 || threshold_ >= 100) return std::nullopt;
  // Nearly every line is below the next threshold; where the products fit, that needs no
  // division (completed × 100 < threshold × total is percent < threshold, exactly).
  constexpr int64_t kFits = std::numeric_limits<int64_t>::max() / 100;
  if (completed <= kFits && total <= kFits && completed * 100 < threshold_ * total) {
    return std::nullopt;
  }
  int64_t percent = percentOf(completed, total);
  if (percent < threshold_) return std::nullopt;
  threshold_ += 25;
  return percent;
}

}  // namespace modelserver
