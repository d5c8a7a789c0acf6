#include "modelserver/pull_status.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include <optional>
#include <string>
#include <vector>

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

// The fast reader of the server's flat lines and the general reader must give the same
// answer wherever the fast one gives one at all; every other line is the general
// reader's. Each group holds a plain line the fast reader decides and its variants
// (escapes, nesting, odd numbers, invalid bytes, lone surrogates), which must decode to
// the same status or fail alike.
TEST(PullStatus, TheFastAndTheGeneralReaderAgreeOnEveryLine) {
  using modelserver::pullStatus;
  using modelserver::detail::flatOutcome;
  struct lineCase {
    std::string line;
    std::optional<pullStatus> want;
    bool fastDecides;  // the fast reader must answer this line itself
  };
  const pullStatus pulling{"pulling dde5aa3fc5ff", "", 2019377376, 327680};
  const pullStatus failed{"", "max retries exceeded: Get \"https://x/?a=1&b=2\"", 0, 0};
  const std::string kFFFD = "\xEF\xBF\xBD";
  const lineCase cases[] = {
      // What the server writes.
      {R"({"status":"pulling dde5aa3fc5ff","digest":"sha256:dde5","total":2019377376,"completed":327680})",
       pulling, true},
      {R"({"status":"pulling manifest"})", pullStatus{"pulling manifest", "", 0, 0}, true},
      {R"({"status":"success"})", pullStatus{"success", "", 0, 0}, true},
      {R"({"error":"pull model manifest: file does not exist"})",
       pullStatus{"", "pull model manifest: file does not exist", 0, 0}, true},
      {"{}", pullStatus{}, true},
      // The widest integers read in one pass, and the widest that fit at all.
      {R"({"total":999999999999999999,"completed":-999999999999999999})",
       pullStatus{"", "", 999999999999999999, -999999999999999999}, true},
      {R"({"total":9223372036854775807,"completed":-9223372036854775808})",
       pullStatus{"", "", INT64_MAX, INT64_MIN}, true},
      {R"({"total":1234567890123456,"completed":12345678})",
       pullStatus{"", "", 1234567890123456, 12345678}, true},
      {R"({"total":12345678e3})", std::nullopt, false},
      {R"({"total":12345678:})", std::nullopt, false},
      // Past the first sixteen bytes of a text: an escape, a control byte, a letter
      // beyond ASCII, each left to the general reader.
      {R"({"status":"pulling dde5aa3fc5ff \\ x"})",
       pullStatus{"pulling dde5aa3fc5ff \\ x", "", 0, 0}, false},
      {"{\"status\":\"pulling dde5aa3fc5ff\x01\"}", std::nullopt, false},
      {"{\"status\":\"pulling dde5aa3fc5ff \xC3\xB8\"}",
       pullStatus{"pulling dde5aa3fc5ff \xC3\xB8", "", 0, 0}, false},
      {" {\"Status\" : \"pulling dde5aa3fc5ff\" ,\t\"TOTAL\":2019377376, \"completed\":327680 }\r",
       pulling, true},
      {R"({"status":"x","status":"pulling dde5aa3fc5ff","total":1,"total":2019377376,"completed":null,"completed":327680})",
       pulling, true},
      {R"({"status":"pulling dde5aa3fc5ff","ok":true,"no":false,"none":null,"total":2019377376,"completed":327680})",
       pulling, true},
      // The same status through escapes, nesting and numbers the fast reader leaves alone.
      {R"({"status":"pulling dde5aa3fc5ff","digest":"sha256:\u0064de5","total":2019377376,"completed":327680})",
       pulling, false},
      {R"({"st\u0061tus":"pulling dde5aa3fc5ff","total":2019377376,"completed":327680})", pulling,
       false},
      {"{\"\xC5\xBFtatus\":\"pulling dde5aa3fc5ff\",\"total\":2019377376,\"completed\":327680}",
       pulling, false},
      {R"({"status":"pulling dde5aa3fc5ff","x":{"a":[1,{"b":"\n"}]},"total":2019377376,"completed":327680})",
       pulling, false},
      {R"({"status":"pulling dde5aa3fc5ff","x":1.5e3,"y":-0.0,"z":123456789012345678901234567890,"total":2019377376,"completed":327680})",
       pulling, false},
      {R"({"status":"pulling dde5aa3fc5ff","total":2019377376,"completed":-0})",
       pullStatus{"pulling dde5aa3fc5ff", "", 2019377376, 0}, true},
      // The server's escaped error text.
      {R"({"error":"max retries exceeded: Get \"https://x/?a=1\u0026b=2\""})", failed, false},
      // Invalid bytes and lone surrogates become U+FFFD, in values and in keys.
      {"{\"status\":\"pull\xFF\",\"total\":7}", pullStatus{"pull" + kFFFD, "", 7, 0}, false},
      {R"({"status":"pull\ud800","total":7})", pullStatus{"pull" + kFFFD, "", 7, 0}, false},
      {R"({"status":"\udc00\ud83d\ude00","total":7})",
       pullStatus{kFFFD + "\xF0\x9F\x98\x80", "", 7, 0}, false},
      {"{\"x\xFF\":\"y\",\"total\":7}", pullStatus{"", "", 7, 0}, false},
      {"{\"total\":7}\n", pullStatus{"", "", 7, 0}, true},
      {"null", pullStatus{}, false},
      {" null ", pullStatus{}, false},
      // Undecodable: a type error anywhere, or no single JSON value.
      {R"({"total":"2019377376"})", std::nullopt, true},
      {R"({"status":5})", std::nullopt, true},
      {R"({"error":false})", std::nullopt, true},
      {R"({"total":1,"total":"x"})", std::nullopt, true},
      {R"({"total":"x","total":1})", std::nullopt, true},
      {R"({"TOTAL":"x","total":1})", std::nullopt, true},
      {R"({"total":1.0})", std::nullopt, false},
      {R"({"total":1e3})", std::nullopt, false},
      {R"({"total":9223372036854775808})", std::nullopt, false},
      {R"({"total":-9223372036854775809})", std::nullopt, false},
      {R"({"total":{"a":1}})", std::nullopt, false},
      {R"({"status":["a"]})", std::nullopt, false},
      {R"({"status":"\ud800","total":"x"})", std::nullopt, false},
      {R"({"total":01})", std::nullopt, false},
      {R"({"total":1,})", std::nullopt, false},
      {R"({"total":1}{)", std::nullopt, false},
      {R"({"total":1} 2)", std::nullopt, false},
      {R"([{"total":1}])", std::nullopt, false},
      {R"("status")", std::nullopt, false},
      {"{\"status\":\"a\tb\"}", std::nullopt, false},
      {R"({"status":"\x"})", std::nullopt, false},
      {"\xEF\xBB\xBF{}", std::nullopt, false},
      {"{\"total\":1}\xFF", std::nullopt, false},
      // Go's nesting limit counts the object of the line itself.
      {R"({"x":)" + std::string(9999, '[') + std::string(9999, ']') + R"(,"total":1})",
       pullStatus{"", "", 1, 0}, false},
      {R"({"x":)" + std::string(10000, '[') + std::string(10000, ']') + R"(,"total":1})",
       std::nullopt, false},
      {"", std::nullopt, false},
  };
  auto same = [](const std::optional<pullStatus>& a, const std::optional<pullStatus>& b) {
    if (!a || !b) return !a && !b;
    return a->status == b->status && a->error == b->error && a->total == b->total &&
           a->completed == b->completed;
  };
  // Decoding into one status again and again must be decoding into a fresh one.
  pullStatus reused{"left over", "left over", 7, 7};
  for (const lineCase& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 200));
    bool decoded = modelserver::decodePullStatus(c.line, reused);
    EXPECT_EQ(decoded, c.want.has_value());
    if (decoded) {
      EXPECT_TRUE(same(reused, c.want));
    }
    std::optional<pullStatus> general = modelserver::detail::readAnyLine(c.line);
    EXPECT_TRUE(same(general, c.want));
    pullStatus fast;
    flatOutcome outcome = modelserver::detail::readFlatLine(c.line, fast);
    if (c.fastDecides) {
      EXPECT_NE(outcome, flatOutcome::unsure);
    }
    if (outcome == flatOutcome::decoded) {
      EXPECT_TRUE(same(fast, general));
    }
    if (outcome == flatOutcome::undecodable) {
      EXPECT_FALSE(general);
    }
    EXPECT_TRUE(same(modelserver::decodePullStatus(c.line), c.want));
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
}

// Exact on every platform, also where the product completed × 100 needs more than 64 bits
// and a double or even an 80-bit long double rounds it up to the next whole per cent.
TEST(PullProgress, PercentIsExactAboveTwoToThe53) {
  constexpr int64_t kTwo62 = int64_t{1} << 62;
  constexpr int64_t kFive60 = int64_t{5} << 60;
  struct percentCase {
    const char* name;
    int64_t completed;
    int64_t total;
    int64_t percent;
  };
  const percentCase cases[] = {
      {"nothing yet", 0, 2000000000, 0},
      {"a third", 1, 3, 33},
      {"two thirds", 2, 3, 66},
      {"all of it", 2000000000, 2000000000, 100},
      {"twice the total", INT64_MAX, INT64_MAX / 2, 200},
      {"one byte short of 2^62 (a double says 100)", kTwo62 - 1, kTwo62, 99},
      {"one byte short of the largest total", INT64_MAX - 1, INT64_MAX, 99},
      {"just below 75 (a long double says 76)", 5835788575791275031, 7678669178672730304, 75},
      {"just below 10 (a long double says 11)", 521742958607707726, 4743117805524615691, 10},
      {"whole parts and a large rest", INT64_MAX, kTwo62 / 2, 399},
      {"beyond what a percentage can hold", INT64_MAX, 1, INT64_MAX},
      // A remainder that reaches the total exactly: after adding the rest at 20, 40, 60
      // and 80 %, after doubling at 50 and 75 %. Kept below it, each is one low.
      {"exactly 20 % of 5 × 2^60", kFive60 / 5, kFive60, 20},
      {"exactly 40 % of 5 × 2^60", kFive60 / 5 * 2, kFive60, 40},
      {"exactly 60 % of 5 × 2^60", kFive60 / 5 * 3, kFive60, 60},
      {"exactly 80 % of 5 × 2^60", kFive60 / 5 * 4, kFive60, 80},
      {"exactly 20 % of 5 × 10^18", 1000000000000000000, 5000000000000000000, 20},
      {"exactly 40 % of 5 × 10^18", 2000000000000000000, 5000000000000000000, 40},
      {"exactly 60 % of 5 × 10^18", 3000000000000000000, 5000000000000000000, 60},
      {"exactly 80 % of 5 × 10^18", 4000000000000000000, 5000000000000000000, 80},
      {"exactly 50 % of 5 × 2^60", kFive60 / 2, kFive60, 50},
      {"exactly 75 % of 5 × 2^60", kFive60 / 4 * 3, kFive60, 75},
  };
  for (const percentCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modelserver::percentOf(c.completed, c.total), c.percent);
  }
  // At the threshold itself, the notice says the exact figure.
  modelserver::progressThresholds t;
  EXPECT_EQ(t.next(7678669178672730304, 5835788575791275031), 75);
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
