#include "modelserver/model_list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modelserver/ollama_client.hpp"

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

// The server's own decoder takes a name with invalid UTF-8 or a lone surrogate escape
// as text with U+FFFD in it: one odd entry must not hide llama3.2 from the check.
TEST(ModelList, OddBytesInANameAreReplacedNotFatal) {
  for (const char* odd :
       {R"("\ud800")", R"("x\udc00y")", "\"\xff\xfe\"", "\"caf\xC3\"", R"("\ud83d\u0041")"}) {
    std::string body =
        std::string(R"({"models":[{"name":)") + odd + R"(},{"name":"llama3.2:latest"}]})";
    auto d = decodeModelList(body);
    ASSERT_FALSE(d.err) << odd << ": " << d.err.message();
    ASSERT_EQ(d.list.Models.size(), 2u) << odd;
    EXPECT_NE(d.list.Models[0].Name.find("\xEF\xBF\xBD"), std::string::npos) << odd;
    EXPECT_EQ(d.list.Models[1].Name, "llama3.2:latest");
  }
  auto d = decodeModelList(R"({"models":[{"name":"llama3.2:\ud800"}]})");
  ASSERT_FALSE(d.err) << d.err.message();
  EXPECT_EQ(d.list.Models[0].Name, "llama3.2:\xEF\xBF\xBD");
}

// Go's decoder reads a record field by field: a later "models" replaces an earlier one,
// null leaves an entry empty, and "ſ" folds to s in a key.
TEST(ModelList, FollowsGosRulesForRecords) {
  struct listCase {
    const char* body;
    std::vector<std::string> names;
  };
  const listCase cases[] = {
      {R"({"models":[{"name":"a"}],"models":[{"name":"b"}]})", {"b"}},
      {R"({"models":[{"name":"a"}],"MODELS":null})", {}},
      {R"({"models":[null,{"name":null},{"name":"a","name":"b"}]})", {"", "", "b"}},
      {"{\"model\xC5\xBF\":[{\"Name\":\"a\"}]}", {"a"}},
      {R"({"models":[{"name":"a","details":{"families":["llama"],"x":[[{}]]}}],"n":1.5e300})",
       {"a"}},
  };
  for (const listCase& c : cases) {
    auto d = decodeModelList(c.body);
    ASSERT_FALSE(d.err) << c.body << ": " << d.err.message();
    std::vector<std::string> names;
    for (const auto& m : d.list.Models) names.push_back(m.Name);
    EXPECT_EQ(names, c.names) << c.body;
  }
}

// Anything can answer on the server's port: a body must cost no more than its size,
// however it is nested or however many entries it has.
TEST(ModelList, HostileBodiesAreRefusedWithoutCostingMemory) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The object itself is the first level.
  auto ok = decodeModelList(R"({"models":[],"x":)" + nested(9999) + "}");
  EXPECT_FALSE(ok.err) << ok.err.message();
  auto deep = decodeModelList(R"({"models":[],"x":)" + nested(10000) + "}");
  ASSERT_TRUE(deep.err);
  EXPECT_EQ(deep.err.message().rfind("ugyldig JSON: nestet dypere enn 10000 nivåer", 0), 0u)
      << deep.err.message();
  EXPECT_TRUE(decodeModelList(std::string(1000000, '[')).err);

  std::string many = R"({"models":[{})";
  for (int i = 0; i < 100000; ++i) many += ",{}";
  many += "]}";
  auto crowded = decodeModelList(many);
  ASSERT_TRUE(crowded.err);
  EXPECT_EQ(crowded.err.message(),
            "uventet svar fra Ollama: listen over modeller er urimelig lang");
  auto longName =
      decodeModelList(R"({"models":[{"name":")" + std::string(2 * 1024 * 1024, 'a') + R"("}]})");
  ASSERT_TRUE(longName.err);
  EXPECT_EQ(longName.err.message(),
            "uventet svar fra Ollama: listen over modeller er urimelig lang");

  // A long text the list does not keep costs nothing.
  auto ignored = decodeModelList(R"({"x":")" + std::string(4 * 1024 * 1024, 'a') +
                                 R"(","models":[{"name":"llama3.2:latest"}]})");
  ASSERT_FALSE(ignored.err) << ignored.err.message();
  EXPECT_EQ(ignored.list.Models.size(), 1u);

  std::string over(modelserver::kMaxModelListBytes + 1, ' ');
  over.replace(0, 13, R"({"models":[]})");
  auto tooLarge = decodeModelList(over);
  ASSERT_TRUE(tooLarge.err);
  EXPECT_EQ(tooLarge.err.message(),
            "uventet svar fra Ollama: listen over modeller er større enn 16 MiB");
}

}  // namespace
