#include "launcher/offer_record.hpp"

#include "base/error.hpp"
#include "base/replaced_file.hpp"
#include "runtime/local_time.hpp"
#include "runtime/paths.hpp"
#include "runtime/record_file.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace launcher {

namespace {

// A date is ten bytes and a line feed; a file longer than this is no record of ours.
constexpr size_t kMaxRecordBytes = 64;

std::optional<int64_t> digits(std::string_view text) {
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool isLeap(int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int64_t today() {
  // The local clock always gives a valid date.
  return dayNumber(runtime::localTimeText("%Y-%m-%d")).value_or(0);
}

}  // namespace

std::optional<int64_t> dayNumber(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  std::optional<int64_t> y = digits(date.substr(0, 4));
  std::optional<int64_t> m = digits(date.substr(5, 2));
  std::optional<int64_t> d = digits(date.substr(8, 2));
  if (!y || !m || !d || *y < 1970 || *m < 1 || *m > 12 || *d < 1) return std::nullopt;
  static constexpr int64_t kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int64_t longest = kMonthDays[*m - 1] + (*m == 2 && isLeap(*y) ? 1 : 0);
  if (*d > longest) return std::nullopt;
  return daysFromCivil(*y, *m, *d);
}

bool offerDue(std::optional<int64_t> lastOffer, int64_t todayNumber) {
  if (!lastOffer) return true;
  return todayNumber < *lastOffer || todayNumber - *lastOffer >= kDaysBetweenOffers;
}

offerRecord::offerRecord(std::string name)
    : path_(runtime::joinPath({runtime::supportDir(), name})) {}

bool offerRecord::due() const {
  std::optional<std::string> text = runtime::readRecordFile(path_, kMaxRecordBytes);
  std::optional<int64_t> last;
  if (text) {
    std::string_view date(*text);
    if (!date.empty() && date.back() == '\n') date.remove_suffix(1);
    last = dayNumber(date);
  }
  return offerDue(last, today());
}

void offerRecord::markToday() const {
  // Replaced whole or not at all: a start cut off meanwhile leaves the last date.
  if (base::error e = base::replaceFile(path_, runtime::localTimeText("%Y-%m-%d") + "\n", 0644))
    runtime::logf(texts::recordNotWritten, path_, base::wrap(e, texts::couldNotWriteRecord()));
}

}  // namespace launcher
