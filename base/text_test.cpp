#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimRemovesEveryKindOfWhiteSpaceAtBothEnds) {
  EXPECT_EQ(base::trim(" \t\r\n a b \r\n"), "a b");
  EXPECT_EQ(base::trim(" \n\t "), "");
  EXPECT_EQ(base::trim("«æøå»"), "«æøå»");
}

TEST(Text, LowerTouchesAsciiOnly) {
  EXPECT_EQ(base::toLower("No Space LEFT Ærlig"), "no space left Ærlig");
}

TEST(Text, SplitKeepsEmptyPiecesAndJoinUndoesIt) {
  using v = std::vector<std::string>;
  EXPECT_EQ(base::split("a::b:", ':'), (v{"a", "", "b", ""}));
  EXPECT_EQ(base::split("", ':'), (v{""}));
  EXPECT_EQ(base::join({"a", "", "b"}, ":"), "a::b");
  EXPECT_EQ(base::join({}, " "), "");
}

TEST(Text, InvalidUtf8BecomesOneReplacementCharacterPerByte) {
  const std::string r = "\xEF\xBF\xBD";
  struct repairCase {
    const char* why;
    std::string in;
    std::string out;
  };
  const repairCase cases[] = {
      {"valid text unchanged", "æøå «» – … 𝄞 \x7F", "æøå «» – … 𝄞 \x7F"},
      {"a stray continuation byte",
       "a\x80"
       "b",
       "a" + r + "b"},
      {"a lead byte cut short at the end", "ok\xC3", "ok" + r},
      {"a three-byte sequence cut short", "\xE2\x80x", r + r + "x"},
      {"an overlong slash", "\xC0\xAF", r + r},
      {"an overlong three-byte form", "\xE0\x80\xAF", r + r + r},
      {"a surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"bytes never used", "\xFE\xFF\xF8", r + r + r},
      {"the highest and the lowest four-byte forms", "\xF4\x8F\xBF\xBF\xF0\x90\x80\x80",
       "\xF4\x8F\xBF\xBF\xF0\x90\x80\x80"},
      {"a NUL is text", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const repairCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(base::toValidUtf8(c.in), c.out);
  }
}

TEST(Text, BoundedTextCutsAfterMaxCharactersNeverInsideOne) {
  const std::string r = "\xEF\xBF\xBD";
  struct boundCase {
    std::string in;
    size_t max;
    std::string out;
  };
  const boundCase cases[] = {
      {"", 3, ""},
      {"abc", 3, "abc"},  // exactly at the limit: whole, no ending
      {"abcd", 3, "abc …"},
      {"æøåæ", 3, "æøå …"},  // two bytes each, counted as one
      {"€𝄞€𝄞", 2, "€𝄞 …"},   // three and four bytes
      {"a\xFF\xFE"
       "bc",
       3, "a" + r + r + " …"},  // a repaired byte counts as one character
      {"a\xFF", 2, "a" + r},
      {"x", 0, " …"},
  };
  for (const boundCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base::boundedText(c.in, c.max), c.out);
  }
}

TEST(Text, BoundedTextOfAHugeLine) {
  std::string line;
  for (int i = 0; i < 200000; ++i) line += "ø";
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "ø";
  EXPECT_EQ(base::boundedText(line, 2000), expected + " …");
}

TEST(Text, OutsideTextIsEscapedForTheLogAndCleanedForADialog) {
  struct controlCase {
    std::string text;
    std::string logged;
    std::string shown;
  };
  const controlCase cases[] = {
      {"two\nlines", "two\\nlines", "two\nlines"},
      {"cr\r\nlf", "cr\\r\\nlf", "cr\r\nlf"},
      {"Error: x\r\nError: y\r\n", "Error: x\\r\\nError: y\\r\\n", "Error: x\r\nError: y\r\n"},
      {"lone\rcr", "lone\\rcr", "lonecr"},
      {"two\r\r\n", "two\\r\\r\\n", "two\r\n"},
      {"at the end\r", "at the end\\r", "at the end"},
      {"cr\r\x1b\n", "cr\\r\\x1b\\n", "cr\n"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", "[31mred[0m"},
      {std::string("nul\0tab\tdel\x7f", 12), "nul\\x00tab\\x09del\\x7f", "nultabdel"},
      {"æøå «…» \\n", "æøå «…» \\n", "æøå «…» \\n"},
  };
  for (const controlCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::escapeControls(c.text), c.logged);
    EXPECT_EQ(base::withoutControls(c.text), c.shown);
  }
}

}  // namespace
