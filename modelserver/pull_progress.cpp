#include "modelserver/pull_progress.hpp"

#include <limits>

namespace modelserver {

namespace {

// rest × 100 ÷ total, rounded down, for 0 ≤ rest < total. The product can need 70 bits, and
// a floating-point detour is not exact (on arm64 Macs long double is double, 53 bits), so
// the product is built up one bit of 100 at a time as a quotient and a remainder below total:
// doubling a remainder below 2^63, or adding rest to it, stays below 2^64.
int64_t hundredths(uint64_t rest, uint64_t total) {
  constexpr uint64_t kFactor = 100;
  uint64_t quotient = 0;
  uint64_t remainder = 0;
  for (int bit = 6; bit >= 0; --bit) {
    quotient *= 2;
    remainder *= 2;
    if (remainder >= total) {
      remainder -= total;
      ++quotient;
    }
    if ((kFactor >> bit) & 1) {
      remainder += rest;
      if (remainder >= total) {
        remainder -= total;
        ++quotient;
      }
    }
  }
  return static_cast<int64_t>(quotient);
}

}  // namespace

int64_t percentOf(int64_t completed, int64_t total) {
  // completed × 100 ÷ total, exactly and without overflowing for absurd sizes.
  int64_t whole = completed / total;
  int64_t rest = completed % total;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (whole > kMax / 100) return kMax;
  int64_t fraction = rest <= kMax / 100
                         ? rest * 100 / total
                         : hundredths(static_cast<uint64_t>(rest), static_cast<uint64_t>(total));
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
