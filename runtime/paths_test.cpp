#include "runtime/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/support/test_support.hpp"

namespace {

using testsupport::ScopedEnv;

TEST(Paths, DeriveFromHomeOnEveryCall) {
  ScopedEnv home("HOME", "/Users/lærer/");
  EXPECT_EQ(runtime::supportDir(), "/Users/lærer/Library/Application Support/Fjelltavlaren");
  EXPECT_EQ(runtime::logPath(), "/Users/lærer/Library/Logs/Fjelltavlaren.log");
  EXPECT_EQ(runtime::htmlPath(),
            "/Users/lærer/Library/Application Support/Fjelltavlaren/fjelltavlaren.html");
  EXPECT_EQ(runtime::lockPath(), "/Users/lærer/Library/Application Support/Fjelltavlaren/.lock");
  ScopedEnv other("HOME", "/Users/b");
  EXPECT_EQ(runtime::logPath(), "/Users/b/Library/Logs/Fjelltavlaren.log");
}

TEST(Paths, WithoutHomeTheUserDatabaseSaysWhereHomeIs) {
  struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const std::string expected = std::string(entry->pw_dir) + "/Library/Logs/Fjelltavlaren.log";
  for (std::optional<std::string> home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv unset("HOME", home);
    EXPECT_EQ(runtime::homeDir(), entry->pw_dir);
    EXPECT_EQ(runtime::logPath(), expected) << "HOME " << (home ? "empty" : "unset");
  }
}

TEST(Paths, JoinNormalises) {
  EXPECT_EQ(runtime::joinPath({"", "a//b/", "/c/"}), "a/b/c");
  EXPECT_EQ(runtime::joinPath({"/"}), "/");
}

TEST(Paths, ParentDirectory) {
  EXPECT_EQ(runtime::parentDir("/a/b/c.html"), "/a/b");
  EXPECT_EQ(runtime::parentDir("/c.html"), "/");
  EXPECT_EQ(runtime::parentDir("c.html"), ".");
  EXPECT_EQ(runtime::parentDir("Library/Logs/x.log"), "Library/Logs");
}

}  // namespace
