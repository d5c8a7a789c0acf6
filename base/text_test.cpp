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

}  // namespace
