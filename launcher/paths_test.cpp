#include "launcher/paths.hpp"

#include <gtest/gtest.h>

#include "launcher/startup.hpp"
#include "testing/support/test_support.hpp"

namespace {

using testsupport::ScopedEnv;

TEST(Paths, DeriveFromHomeOnEveryCall) {
  ScopedEnv home("HOME", "/Users/lærer/");
  EXPECT_EQ(launcher::supportDir(), "/Users/lærer/Library/Application Support/Fjelltavlaren");
  EXPECT_EQ(launcher::logPath(), "/Users/lærer/Library/Logs/Fjelltavlaren.log");
  EXPECT_EQ(launcher::htmlPath(),
            "/Users/lærer/Library/Application Support/Fjelltavlaren/fjelltavlaren.html");
  EXPECT_EQ(launcher::lockPath(), "/Users/lærer/Library/Application Support/Fjelltavlaren/.lock");
  ScopedEnv other("HOME", "/Users/b");
  EXPECT_EQ(launcher::logPath(), "/Users/b/Library/Logs/Fjelltavlaren.log");
}

TEST(Paths, WithoutHomeTheyAreRelative) {
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(launcher::logPath(), "Library/Logs/Fjelltavlaren.log");
  EXPECT_EQ(launcher::joinPath({"", "a//b/", "/c/"}), "a/b/c");
  EXPECT_EQ(launcher::joinPath({"/"}), "/");
}

TEST(SearchPath, NineToolDirectoriesThenTheOldValueAsItWas) {
  const std::string fixed =
      "/opt/local/bin:/opt/local/sbin:/opt/podman/bin:/opt/homebrew/bin:/usr/local/bin:"
      "/usr/bin:/bin:/usr/sbin:/sbin:";
  EXPECT_EQ(launcher::widenedSearchPath(nullptr), fixed);
  EXPECT_EQ(launcher::widenedSearchPath(""), fixed);
  EXPECT_EQ(launcher::widenedSearchPath("/usr/bin:/x"), fixed + "/usr/bin:/x");
}

}  // namespace
