#include "classroom/package_index.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using classroom::decodePackageIndex;

const std::string kSum(64, 'a');
const std::string kOtherSum(64, 'b');

std::string image(const std::string& arch, const std::string& file = "ollama-arm64.tar") {
  return R"({"reference":"docker.io/ollama/ollama","arch":")" + arch + R"(","file":")" + file +
         R"(","bytes":3400000000,"sha256":")" + kSum + R"("})";
}
std::string model(const std::string& file = "llama3.2.tar") {
  return R"({"name":"llama3.2","file":")" + file + R"(","bytes":2019400000,"sha256":")" +
         kOtherSum + R"("})";
}
std::string index(const std::string& images, const std::string& m = model(),
                  const std::string& format = "1") {
  return R"({"format":)" + format + R"(,"made":"2026-12-17T10:12:00+01:00","images":[)" + images +
         R"(],"model":)" + m + "}";
}

TEST(PackageIndex, DecodesTheFormatWithBothArchesAndTheModel) {
  auto d = decodePackageIndex(index(image("arm64") + "," + image("amd64", "ollama-amd64.tar")));
  ASSERT_FALSE(d.err) << d.err.message();
  ASSERT_EQ(d.index.Images.size(), 2u);
  ASSERT_NE(d.index.imageFor("amd64"), nullptr);
  EXPECT_EQ(d.index.imageFor("amd64")->File, "ollama-amd64.tar");
  EXPECT_EQ(d.index.imageFor("arm64")->Bytes, 3400000000);
  EXPECT_EQ(d.index.imageFor("arm64")->Reference, "docker.io/ollama/ollama");
  ASSERT_TRUE(d.index.Model.has_value());
  EXPECT_EQ(d.index.Model->Name, "llama3.2");
  EXPECT_EQ(d.index.Model->Sha256, kOtherSum);
  EXPECT_EQ(d.index.Made, "2026-12-17T10:12:00+01:00");
}

TEST(PackageIndex, IgnoresUnknownKeysAndAllowsAPackageWithoutAModelOrImages) {
  auto d = decodePackageIndex(R"({"Format":1,"images":[],"comment":{"nested":[1,2,{}]}})");
  ASSERT_FALSE(d.err) << d.err.message();
  EXPECT_TRUE(d.index.Images.empty());
  EXPECT_FALSE(d.index.Model.has_value());
}

TEST(PackageIndex, EncodedIndexReadsBackTheSame) {
  auto d = decodePackageIndex(index(image("arm64")));
  ASSERT_FALSE(d.err);
  auto again = decodePackageIndex(classroom::encodePackageIndex(d.index));
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(classroom::encodePackageIndex(again.index), classroom::encodePackageIndex(d.index));
  EXPECT_EQ(again.index.Images.at(0).Sha256, kSum);
  EXPECT_EQ(again.index.Model->File, "llama3.2.tar");
}

TEST(PackageIndex, AnImageEntryCarriesTheOllamaReleaseItHoldsWhenTheMakerRecordedIt) {
  std::string recorded = image("arm64");
  recorded.insert(recorded.size() - 1, R"(,"ollama":"0.17.1")");
  auto d = decodePackageIndex(index(recorded + "," + image("amd64", "ollama-amd64.tar")));
  ASSERT_FALSE(d.err) << d.err.message();
  EXPECT_EQ(d.index.imageFor("arm64")->Ollama, "0.17.1");
  EXPECT_EQ(d.index.imageFor("amd64")->Ollama, "");  // an older maker's entry
  const std::string encoded = classroom::encodePackageIndex(d.index);
  EXPECT_EQ(encoded.find("\"ollama\"", encoded.find("\"ollama\"") + 1), std::string::npos)
      << encoded;  // written for the entry that has it only
  auto again = decodePackageIndex(encoded);
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(again.index.imageFor("arm64")->Ollama, "0.17.1");
  std::string wrong = image("arm64");
  wrong.insert(wrong.size() - 1, R"(,"ollama":17)");
  EXPECT_TRUE(decodePackageIndex(index(wrong)).err);
}

// Every one of these makes the package unusable as a whole.
TEST(PackageIndex, RefusesBadIndexes) {
  const std::string deep = std::string(20, '[') + std::string(20, ']');
  const struct {
    const char* what;
    std::string text;
    const char* says;
  } cases[] = {
      {"empty", "", "ugyldig JSON"},
      {"not JSON", "PK\x03\x04 this is a zip", "ugyldig JSON"},
      {"cut off", index(image("arm64")).substr(0, 60), "ugyldig JSON"},
      {"an array", "[1]", "ikke et JSON-objekt"},
      {"two values", index(image("arm64")) + "{}", "mer enn én"},
      {"nested deeper than the format ever does", R"({"format":1,"images":[],"x":)" + deep + "}",
       "nestet dypere enn 16"},
      {"another format", index(image("arm64"), model(), "2"), "format 2"},
      {"no format", R"({"images":[]})", "«format» mangler"},
      {"format as text", index(image("arm64"), model(), "\"1\""), "«format»"},
      {"a parent folder", index(image("arm64", "../ollama-arm64.tar")), "../ollama-arm64.tar"},
      {"a path into a folder", index(image("arm64", "sub/ollama.tar")), "sub/ollama.tar"},
      {"an absolute path", index(image("arm64"), model("/etc/passwd")), "/etc/passwd"},
      {"the folder itself", index(image("arm64", ".")), "«.»"},
      {"an empty name", index(image("arm64", "")), "«»"},
      {"an unknown arch", index(image("x86_64")), "x86_64"},
      {"two images for one arch", index(image("arm64") + "," + image("arm64", "b.tar")),
       "to bilder for arm64"},
      {"a sum in capitals",
       index(R"({"reference":"r","arch":"amd64","file":"a.tar","bytes":1,"sha256":")" +
             std::string(64, 'A') + R"("})"),
       "SHA-256"},
      {"no size",
       index(R"({"reference":"r","arch":"amd64","file":"a.tar","sha256":")" + kSum + R"("})"),
       "størrelsen"},
      {"a negative size",
       index(R"({"reference":"r","arch":"amd64","file":"a.tar","bytes":-5,"sha256":")" + kSum +
             R"("})"),
       "størrelsen"},
      {"no reference",
       index(R"({"arch":"amd64","file":"a.tar","bytes":1,"sha256":")" + kSum + R"("})"),
       "reference"},
      {"a model without a name",
       index(image("arm64"), R"({"file":"m.tar","bytes":1,"sha256":")" + kSum + R"("})"), "name"},
  };
  for (const auto& c : cases) {
    auto d = decodePackageIndex(c.text);
    ASSERT_TRUE(d.err) << c.what;
    EXPECT_NE(d.err.message().find(c.says), std::string::npos) << c.what << ": " << d.err.message();
  }
}

TEST(PackageIndex, RefusesAnIndexLargerThanTheBoundWithoutReadingIt) {
  std::string big =
      R"({"format":1,"images":[],"pad":")" + std::string(classroom::kMaxIndexBytes, ' ') + R"("})";
  auto d = decodePackageIndex(big);
  ASSERT_TRUE(d.err);
  EXPECT_NE(d.err.message().find("større enn 64 KiB"), std::string::npos) << d.err.message();
}

TEST(PackageIndex, PlainFileNames) {
  EXPECT_TRUE(classroom::isPlainFileName("ollama-arm64.tar"));
  EXPECT_TRUE(classroom::isPlainFileName("..tar"));
  for (const char* bad : {"", ".", "..", "a/b", "/x", "../x"}) {
    EXPECT_FALSE(classroom::isPlainFileName(bad)) << bad;
  }
  EXPECT_FALSE(classroom::isPlainFileName(std::string("a\0b", 3)));
  EXPECT_FALSE(classroom::isPlainFileName(std::string(256, 'x')));
}

}  // namespace
