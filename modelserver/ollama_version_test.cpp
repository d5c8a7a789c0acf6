#include "modelserver/ollama_version.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using modelserver::versionVerdict;

TEST(OllamaVersion, OrderFollowsTheNumbersAndPutsAPreReleaseBeforeItsRelease) {
  // Each earlier than the next: numbers compared as numbers, not as text.
  const char* const ascending[] = {"0.1.9",      "0.5.7",         "0.9.0",  "0.17.0",
                                   "0.17.1-rc2", "0.17.1",        "0.17.2", "0.30.0-rc10",
                                   "0.30.0",     "1.0.0-alpha.1", "1.0.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = modelserver::parseOllamaVersion(ascending[i]);
    auto b = modelserver::parseOllamaVersion(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_EQ(modelserver::compareVersions(*a, *b), -1)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(modelserver::compareVersions(*b, *a), 1) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_EQ(modelserver::compareVersions(*a, *a), 0) << ascending[i];
  }
}

TEST(OllamaVersion, PreReleasesOfOneReleaseRankAlike) {
  // Only which release a pre-release leads up to matters for the verdict.
  auto rc1 = modelserver::parseOllamaVersion("0.17.1-rc1");
  auto rc2 = modelserver::parseOllamaVersion("0.17.1-rc2");
  ASSERT_TRUE(rc1 && rc2);
  EXPECT_EQ(modelserver::compareVersions(*rc1, *rc2), 0);
}

TEST(OllamaVersion, EveryVersionIsJudgedAgainstTheNewestFix) {
  const struct {
    const char* text;
    versionVerdict verdict;
  } cases[] = {
      {"0.17.1", versionVerdict::current},
      {"0.17.2", versionVerdict::current},
      {"0.33.0-rc2", versionVerdict::current},
      {"1.0.0", versionVerdict::current},
      {"v0.17.1", versionVerdict::current},
      {"0.17.1+build.5", versionVerdict::current},
      // A build from a checkout after the release's tag (git describe --long --dirty).
      {"0.17.1-3-gabc1234", versionVerdict::current},
      {"0.17.1-3-gabc1234-dirty", versionVerdict::current},
      {"0.17.0-12-g0123abc", versionVerdict::older},
      {"0.17.1-rc2", versionVerdict::older},
      {"0.17.0", versionVerdict::older},
      {"0.5.7", versionVerdict::older},
      {"0.1.0", versionVerdict::older},
      // A build from source without a version says nothing about its code.
      {"0.0.0", versionVerdict::unknown},
      {"", versionVerdict::unknown},
      {"0.17", versionVerdict::unknown},
      {"0.17.1.4", versionVerdict::unknown},
      {"0.17.x", versionVerdict::unknown},
      {"1234567890.0.0", versionVerdict::unknown},
      {" 0.17.1", versionVerdict::unknown},
      {"0.17.1 ", versionVerdict::unknown},
      {"0.17.1-", versionVerdict::unknown},
      {"0.17.1+", versionVerdict::unknown},
      {"0.5.7-rc1\nFEIL", versionVerdict::unknown},
      {"0.5.7+<b>", versionVerdict::unknown},
      {"-0.5.7", versionVerdict::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(modelserver::judgeVersion(c.text), c.verdict) << "\"" << c.text << "\"";
  }
}

TEST(OllamaVersion, TheNewestFixIsItselfARelease) {
  auto fixed = modelserver::parseOllamaVersion(modelserver::kNewestSecurityFix);
  ASSERT_TRUE(fixed);
  EXPECT_FALSE(fixed->preRelease);
  EXPECT_EQ(modelserver::judgeVersion(modelserver::kNewestSecurityFix), versionVerdict::current);
}

TEST(OllamaVersion, TheAnswerGivesItsVersionOrNothing) {
  const struct {
    const char* body;
    const char* version;  // nullptr: nothing
  } cases[] = {
      {R"({"version":"0.17.1"})", "0.17.1"},
      {R"({"Version":"0.5.7","extra":[1,{"a":2}]})", "0.5.7"},
      {R"({"version":"0.5.7"} trailing)", "0.5.7"},  // one value is read, as Go's decoder does
      {R"({"version":""})", nullptr},
      {R"({"version":7})", nullptr},
      {R"({"version":null})", nullptr},
      {R"({"other":"0.5.7"})", nullptr},
      {R"(["0.5.7"])", nullptr},
      {R"({"version":"0.5.7")", nullptr},
      {"404 page not found", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got = modelserver::decodeVersionAnswer(c.body);
    if (c.version) {
      EXPECT_EQ(got, std::optional<std::string>(c.version)) << c.body;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.body;
    }
  }
  // A text far longer than any release number is none.
  EXPECT_EQ(modelserver::decodeVersionAnswer(R"({"version":")" + std::string(65, '1') + "\"}"),
            std::nullopt);
  EXPECT_EQ(modelserver::decodeVersionAnswer(R"({"version":")" + std::string(64, '1') + "\"}"),
            std::string(64, '1'));
}

}  // namespace
