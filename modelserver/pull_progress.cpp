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
  if (total <= kOneGiB || completed <= 0) return std::nullopt;
  int64_t percent = percentOf(completed, total);
  if (percent < threshold_ || threshold_ >= 100) return std::nullopt;
  threshold_ += 25;
  return percent;
}

}  // namespace modelserver
