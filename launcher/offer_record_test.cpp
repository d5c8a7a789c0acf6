#include "launcher/offer_record.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/local_time.hpp"
#include "runtime/paths.hpp"
#include "testing/support/test_support.hpp"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(OfferRecord, DatesBecomeDayNumbersOnlyWhenTheyAreRealDays) {
  EXPECT_EQ(launcher::dayNumber("1970-01-01"), 0);
  EXPECT_EQ(launcher::dayNumber("1970-01-08"), 7);
  EXPECT_EQ(launcher::dayNumber("2000-03-01"), 11017);
  EXPECT_EQ(*launcher::dayNumber("2024-03-01") - *launcher::dayNumber("2024-02-28"), 2);  // leap
  EXPECT_EQ(*launcher::dayNumber("2027-01-03") - *launcher::dayNumber("2026-12-27"), 7);
  for (const char* bad : {"2026-02-29", "2026-13-01", "2026-00-10", "2026-04-31", "2026-1-01",
                          "1969-12-31", "2026/01/01", "2026-01-01\n", "", "abcd-ef-gh"}) {
    EXPECT_EQ(launcher::dayNumber(bad), std::nullopt) << bad;
  }
}

TEST(OfferRecord, AnOfferIsDueAfterSevenDaysOrWhenTheClockWentBack) {
  const struct {
    std::optional<int64_t> last;
    int64_t today;
    bool due;
  } cases[] = {
      {std::nullopt, 100, true}, {100, 100, false}, {100, 106, false},
      {100, 107, true},          {100, 400, true},  {100, 99, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launcher::offerDue(c.last, c.today), c.due)
        << (c.last ? *c.last : -1) << " → " << c.today;
  }
}

class OfferRecordFile : public ::testing::Test {
 protected:
  TempDir home_;
  ScopedEnv env_{"HOME", home_.path()};
  std::filesystem::path record_ = std::filesystem::path(runtime::supportDir()) / ".offer";
  void SetUp() override { std::filesystem::create_directories(record_.parent_path()); }
  void write(const std::string& text) { std::ofstream(record_, std::ios::binary) << text; }
};

TEST_F(OfferRecordFile, TodayIsRecordedAndThenTheOfferWaits) {
  launcher::offerRecord offer(".offer");
  EXPECT_TRUE(offer.due());
  offer.markToday();
  EXPECT_EQ(testsupport::readFile(record_), runtime::localTimeText("%Y-%m-%d") + "\n");
  EXPECT_FALSE(offer.due());
  EXPECT_FALSE(std::filesystem::exists(record_.string() + ".tmp"));
}

TEST_F(OfferRecordFile, AnOldOrUnreadableRecordLetsTheOfferCome) {
  launcher::offerRecord offer(".offer");
  write("2020-01-01\n");
  EXPECT_TRUE(offer.due());
  write("not a date");
  EXPECT_TRUE(offer.due());
  write(runtime::localTimeText("%Y-%m-%d") + "\n" + std::string(100, 'x'));
  EXPECT_TRUE(offer.due());  // longer than any record of ours
  write(runtime::localTimeText("%Y-%m-%d"));
  EXPECT_FALSE(offer.due());  // the line feed is the writer's, not needed to read it
}

TEST_F(OfferRecordFile, ALinkInTheRecordsPlaceIsNeitherFollowedNorWrittenThrough) {
  TempDir elsewhere;
  const std::filesystem::path target = elsewhere / "target";
  std::ofstream(target) << runtime::localTimeText("%Y-%m-%d") << "\n";
  std::filesystem::create_symlink(target, record_);
  launcher::offerRecord offer(".offer");
  EXPECT_TRUE(offer.due());  // the link's date is not read
  // A link planted at the temporary name is replaced, never written through.
  std::filesystem::create_symlink(target, record_.string() + ".tmp");
  std::ofstream(target) << "kept\n";
  offer.markToday();
  EXPECT_EQ(testsupport::readFile(target), "kept\n");
  EXPECT_FALSE(std::filesystem::is_symlink(record_));
  EXPECT_FALSE(offer.due());
}

}  // namespace
