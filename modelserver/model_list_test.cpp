#include "modelserver/model_list.hpp"

#include <gtest/gtest.h>

namespace {

using modelserver::decodeModelList;

TEST(ModelList, PresenceMeansTheModelOrOneOfItsTags) {
  struct nameCase {
    const char* name;
    bool present;
  };
  const nameCase cases[] = {{"llama3.2", true},         {"llama3.2:latest", true},
                            {"llama3.2:3b", true},      {"llama3.2-vision:11b", false},
                            {"llama3.20", false},       {"llama3", false},
                            {"Llama3.2:latest", false}, {"", false}};
  for (const nameCase& c : cases) {
    EXPECT_EQ(modelserver::namesModel(c.name, "llama3.2"), c.present) << c.name;
  }
}

TEST(ModelList, DecodesLikeARecord) {
  auto d = decodeModelList(
      R"({"Models":[{"NAME":"qwen3:1.7b","size":1},{"name":"llama3.2:latest","details":{}}],"x":1} junk)");
  ASSERT_FALSE(d.err) << d.err.message();
  ASSERT_EQ(d.list.Models.size(), 2u);
  EXPECT_EQ(d.list.Models[0].Name, "qwen3:1.7b");
  EXPECT_EQ(d.list.Models[1].Name, "llama3.2:latest");

  for (const char* empty : {R"({"models":[]})", R"({"models":null})", "{}", "null"}) {
    auto e = decodeModelList(empty);
    EXPECT_FALSE(e.err) << empty;
    EXPECT_TRUE(e.list.Models.empty()) << empty;
  }
  for (const char* bad :
       {"<html>502 Bad Gateway</html>", "", R"({"models":"llama3.2"})",
        R"({"models":[{"name":3}]})", R"([{"name":"llama3.2"}])", R"({"models":[1]})", "\xff"}) {
    EXPECT_TRUE(decodeModelList(bad).err) << bad;
  }
}

}  // namespace
