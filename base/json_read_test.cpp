#include "base/json_read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using base::jsonReader;

// The text a whole input holds, or nothing when it does not read as one text.
std::optional<std::string> textOf(std::string_view json) {
  jsonReader r(json);
  std::string out = "(unchanged)";
  if (!r.read(out) || !r.atEnd()) return std::nullopt;
  return out;
}

TEST(JsonRead, TextsDecodeAsGoDecodesThem) {
  struct textCase {
    const char* json;
    const char* text;
  };
  const textCase cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e6\u20AC")", "A\xC3\xA6\xE2\x82\xAC"},
      {"\"bl\xC3\xA5\xE2\x82\xAC\xF0\x9F\x98\x80\"", "bl\xC3\xA5\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // A surrogate pair is one character; every other surrogate is U+FFFD, and what
      // follows it is read on its own.
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\n")", "\xEF\xBF\xBD\n"},
      // Invalid UTF-8: one U+FFFD for each byte that begins no well-formed sequence.
      {"\"a\xFFz\"", "a\xEF\xBF\xBDz"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\x7F\"", "\x7F"},
      {"null", "(unchanged)"},
  };
  for (const textCase& c : cases) {
    EXPECT_EQ(textOf(c.json), std::string(c.text)) << c.json;
  }
  EXPECT_EQ(textOf(R"("\u0000")"), std::string(1, '\0'));
}

TEST(JsonRead, MalformedTextIsASyntaxError) {
  for (const char* json : {
           "\"unterminated",
           "\"tab\there\"",
           "\"nl\nhere\"",
           R"("\x41")",
           R"("\u12")",
           R"("\u12G4")",
           R"("\)",
           "\"\\u",
           "",
       }) {
    jsonReader r(json);
    std::string out;
    (void)r.read(out);  // the answer for the type; the syntax error is what counts here
    EXPECT_TRUE(r.failed()) << json;
    EXPECT_FALSE(r.atEnd()) << json;
  }
}

TEST(JsonRead, IntegersTakeOnlyWholeNumbersThatFit) {
  struct numberCase {
    const char* json;
    bool typed;  // false: a type error
    int64_t value;
  };
  const numberCase cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"2019377376", true, 2019377376},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 7},
      {"-9223372036854775809", false, 7},
      {"18446744073709551615", false, 7},
      {"1.0", false, 7},
      {"1e2", false, 7},
      {"1E+2", false, 7},
      {"-1.5e-3", false, 7},
      {R"("5")", false, 7},
      {"true", false, 7},
      {"[5]", false, 7},
      {R"({"n":5})", false, 7},
      {"null", true, 7},
  };
  for (const numberCase& c : cases) {
    jsonReader r(c.json);
    int64_t v = 7;
    EXPECT_EQ(r.read(v), c.typed) << c.json;
    EXPECT_EQ(v, c.value) << c.json;
    EXPECT_TRUE(r.atEnd()) << c.json << ": " << r.err().message();
  }
  for (const char* bad : {"01", "1.", ".5", "+1", "-", "1e", "1e+", "-a", "0x10"}) {
    jsonReader r(bad);
    int64_t v = 0;
    (void)r.read(v);
    EXPECT_FALSE(r.atEnd()) << bad;
  }
}

TEST(JsonRead, RecordsSkipWhatTheyDoNotKeep) {
  jsonReader r(R"( {"Name" : "a", "x":{"y":[1,2.5e3,"z",{"q":null}],"w":{}}, "ok":true,
                    "list":[], "NAME":"b", "nested":[[[]]]} trailing)");
  std::string name;
  bool ok = false;
  std::vector<std::string> keys;
  ASSERT_TRUE(r.enterObject());
  std::string key;
  while (r.nextMember(key)) {
    keys.push_back(key);
    if (base::keyIs(key, "name")) {
      EXPECT_TRUE(r.read(name));
    } else if (base::keyIs(key, "ok")) {
      EXPECT_TRUE(r.read(ok));
    } else {
      r.skip();
    }
  }
  EXPECT_FALSE(r.failed()) << r.err().message();
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "x", "ok", "list", "NAME", "nested"}));
  EXPECT_EQ(name, "b");  // the last one wins, as in Go
  EXPECT_TRUE(ok);
  EXPECT_FALSE(r.atEnd());  // one value from the start; the rest is the caller's affair
}

TEST(JsonRead, MalformedStructureIsASyntaxError) {
  for (const char* json : {
           R"({"a":1,})",
           R"([1,])",
           R"([,1])",
           R"({,"a":1})",
           R"({"a" 1})",
           R"({"a":})",
           R"({"a":1 "b":2})",
           R"([1 2])",
           R"([})",
           R"({"a":1])",
           R"({"a":[1}})",
           R"({1:2})",
           R"({"a":tru})",
           R"({"a":nul})",
           R"({"a":falsey})",
           "[",
           "{",
           R"({"a")",
           "\xEF\xBB\xBF{}",  // Go takes no byte order mark
           "[1]\x01",
       }) {
    jsonReader r(json);
    r.skip();
    EXPECT_FALSE(r.atEnd()) << json;
  }
  jsonReader r(R"({"a":x})");
  r.skip();
  EXPECT_EQ(r.err().message(), "ugyldig JSON: uventet tegn «x» ved posisjon 6");
  jsonReader cut(R"({"a":[1)");
  cut.skip();
  EXPECT_EQ(cut.err().message(), "ugyldig JSON: teksten slutter midt i en verdi");
  jsonReader binary("[\xFF]");
  binary.skip();
  EXPECT_EQ(binary.err().message(), "ugyldig JSON: uventet byte 0xFF ved posisjon 2");
}

TEST(JsonRead, NestingStopsAtGosDepth) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The reader looks at the text it is given; the texts must outlive it.
  const std::string deepestText = nested(base::kMaxJsonDepth);
  jsonReader deepest(deepestText);
  deepest.skip();
  EXPECT_TRUE(deepest.atEnd()) << deepest.err().message();

  const std::string tooDeepText = nested(base::kMaxJsonDepth + 1);
  jsonReader tooDeep(tooDeepText);
  tooDeep.skip();
  ASSERT_TRUE(tooDeep.failed());
  EXPECT_EQ(tooDeep.err().message(),
            "ugyldig JSON: nestet dypere enn 10000 nivåer ved posisjon 10001");

  // The levels the caller enters count as well.
  std::string text = R"({"a":)" + nested(base::kMaxJsonDepth - 1) + "}";
  jsonReader entered(text);
  std::string key;
  ASSERT_TRUE(entered.enterObject());
  ASSERT_TRUE(entered.nextMember(key));
  entered.skip();
  EXPECT_FALSE(entered.nextMember(key));
  EXPECT_TRUE(entered.atEnd()) << entered.err().message();
  text = R"({"a":)" + nested(base::kMaxJsonDepth) + "}";
  jsonReader over(text);
  ASSERT_TRUE(over.enterObject());
  ASSERT_TRUE(over.nextMember(key));
  over.skip();
  EXPECT_TRUE(over.failed());
}

TEST(JsonRead, KeptTextsAndKeysStayWithinTheirBounds) {
  const std::string text = R"(["0123456789","0123456789",")" +
                           std::string(base::kMaxJsonKeyBytes, 'k') + R"(",{")" +
                           std::string(base::kMaxJsonKeyBytes + 1, 'k') + R"(":1,"\u00e6":2}])";
  jsonReader r(text);
  std::string out = "before";
  ASSERT_TRUE(r.enterArray());
  ASSERT_TRUE(r.nextElement());
  EXPECT_EQ(r.readAtMost(out, 10), jsonReader::fit::stored);
  EXPECT_EQ(out, "0123456789");
  out = "before";
  ASSERT_TRUE(r.nextElement());
  EXPECT_EQ(r.readAtMost(out, 9), jsonReader::fit::tooLong);
  EXPECT_EQ(out, "before");
  ASSERT_TRUE(r.nextElement());
  EXPECT_EQ(r.readAtMost(out, 2), jsonReader::fit::tooLong);
  ASSERT_TRUE(r.nextElement());
  ASSERT_TRUE(r.enterObject());
  std::string key;
  ASSERT_TRUE(r.nextMember(key));
  EXPECT_EQ(key, "");  // too long to be a field's name
  r.skip();
  ASSERT_TRUE(r.nextMember(key));
  EXPECT_EQ(key, "\xC3\xA6");
  r.skip();
  EXPECT_FALSE(r.nextMember(key));
  EXPECT_FALSE(r.nextElement());
  EXPECT_TRUE(r.atEnd()) << r.err().message();
}

TEST(JsonRead, KeysMatchFieldsAsGoFoldsThem) {
  struct keyCase {
    const char* key;
    const char* field;
    bool match;
  };
  const keyCase cases[] = {
      {"status", "status", true},
      {"STATUS", "status", true},
      {"StAtUs", "status", true},
      {"\xC5\xBFtatu\xC5\xBF", "status", true},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},
      {"statu", "status", false},
      {"status ", "status", false},
      {"", "status", false},
      {"st\xC3\xA1tus", "status", false},
      {"\xC5\xBF", "x", false},
  };
  for (const keyCase& c : cases) {
    EXPECT_EQ(base::keyIs(c.key, c.field), c.match) << c.key << " / " << c.field;
  }
}

}  // namespace
