// When the launcher last offered something it offers at most once a week (the renewal of
// an old Ollama, the notice about another one): the local date in a small file of its
// own in the support folder, so the teacher is not asked on every start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace launcher {

inline constexpr int64_t kDaysBetweenOffers = 7;

// Days since 1970-01-01 of a date written YYYY-MM-DD (a real day of the Gregorian
// calendar, years 1970 to 9999); nothing for any other text.
std::optional<int64_t> dayNumber(std::string_view date);

// Whether to offer again: never offered, kDaysBetweenOffers days or more since, or a
// last offer "after" today (a clock set back must not silence the offer for years).
bool offerDue(std::optional<int64_t> lastOffer, int64_t today);

class offerRecord {
 public:
  // `name` is a plain file name in the support folder.
  explicit offerRecord(std::string name);

  // Whether the offer is due today. A record that cannot be read counts as none.
  bool due() const;
  // Records today as the day of the offer: written to a file of its own, flushed and
  // renamed over the old one, so a power cut leaves the old date or the new one. A
  // failure is logged; it only means the offer may come again sooner.
  void markToday() const;

 private:
  std::string path_;
};

}  // namespace launcher
