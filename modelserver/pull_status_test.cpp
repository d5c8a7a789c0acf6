#include "modelserver/pull_status.hpp"

#include <gtest/gtest.h>

#include "modelserver/pull_progress.hpp"

namespace {

using modelserver::decodePullStatus;

TEST(PullStatus, DecodesStrictlyByKeyWithoutRegardToCase) {
  auto s = decodePullStatus(
      R"({"status":"pulling dde5","digest":"sha256:x","TOTAL":2019377376,"Completed":5,"x":{"a":[1]}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, "pulling dde5");
  EXPECT_EQ(s->total, 2019377376);
  EXPECT_EQ(s->completed, 5);
  EXPECT_EQ(s->error, "");

  auto err = decodePullStatus(R"({"error":"pull model manifest: file does not exist"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->error, "pull model manifest: file does not exist");

  auto spaced = decodePullStatus(" {\"status\" : null , \"completed\":-5,\"ok\":true}\r");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->completed, -5);
  auto escaped = decodePullStatus(R"({"error":"Get \"https://x/?a=1\u0026b=2\": no such host"})");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->error, "Get \"https://x/?a=1&b=2\": no such host");

  auto nothing = decodePullStatus("null");  // decodes, to an empty status
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->total, 0);

  // Invalid UTF-8 is no reason to lose a line; the bytes become U+FFFD.
  auto mangled = decodePullStatus("{\"status\":\"pull\xff\xfe\",\"total\":7}");
  ASSERT_TRUE(mangled);
  EXPECT_EQ(mangled->status, "pull\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(mangled->total, 7);
}

TEST(PullStatus, ValuesOfTheWrongTypeMakeTheLineUndecodable) {
  for (const char* line : {
           R"({"total":"2019377376","completed":5})",
           R"({"total":2019377376.5})",
           R"({"total":2e9})",
           R"({"completed":18446744073709551615})",
           R"({"error":{"text":"x"}})",
           R"({"status":["a"]})",
           R"({"error":true})",
           R"([{"total":1}])",
           R"(42)",
           R"({"total":1} trailing)",
           R"({"total":1)",
           R"({"total":01})",
           R"({"total":1,"total":"x"})",
           R"({"total":1,})",
           R"({"total" 1})",
           "",
           "not json",
       }) {
    EXPECT_FALSE(decodePullStatus(line)) << line;
  }
}

TEST(PullProgress, NoticesOnlyAtThresholdsOfLargeParts) {
  constexpr int64_t kTwoGB = 2000000000;
  constexpr int64_t kHalfGB = 500000000;
  struct progressCase {
    const char* name;
    int64_t total;
    std::vector<int> percents;
    std::vector<int64_t> notices;
  };
  const progressCase cases[] = {
      {"500 MB part", kHalfGB, {10, 30, 60, 90, 100}, {}},
      {"2 GB part", kTwoGB, {10, 30, 31, 55, 80, 100}, {30, 55, 80}},
      {"80 first, then 51", kTwoGB, {80, 51, 60, 74, 75, 99}, {80, 51, 75}},
      {"zero completed", kTwoGB, {0, 0, 25}, {25}},
      {"beyond the total", kTwoGB, {150}, {150}},
  };
  for (const progressCase& c : cases) {
    SCOPED_TRACE(c.name);
    modelserver::progressThresholds t;
    std::vector<int64_t> got;
    for (int p : c.percents) {
      if (auto n = t.next(c.total, c.total / 100 * p)) got.push_back(*n);
    }
    EXPECT_EQ(got, c.notices);
  }
  modelserver::progressThresholds exactGiB;
  EXPECT_FALSE(exactGiB.next(1073741824, 1073741824));
  EXPECT_EQ(exactGiB.next(1073741825, 1073741825), 100);
  EXPECT_EQ(modelserver::percentOf(INT64_MAX, INT64_MAX / 2), 200);
}

TEST(LineSplitter, SplitsAcrossPiecesAndEndsAtAnOverlongLine) {
  modelserver::lineSplitter s;
  std::vector<std::string> lines;
  auto keep = [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  };
  EXPECT_TRUE(s.feed("ab", keep));
  EXPECT_TRUE(s.feed("c\r\nd\n\nlast", keep));
  s.finish(keep);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc\r", "d", "", "last"}));

  modelserver::lineSplitter longOne;
  lines.clear();
  std::string big(modelserver::lineSplitter::kMaxLine, 'x');
  EXPECT_FALSE(longOne.feed(big, keep));
  EXPECT_FALSE(longOne.feed("\n{\"error\":\"never seen\"}\n", keep));
  longOne.finish(keep);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
