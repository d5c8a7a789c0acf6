#include "runtime/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/program_path.hpp"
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

// The copy macOS runs a quarantined app from, which programPath looks past on a Mac.
TEST(ProgramPath, RecognisesATranslocatedCopy) {
  EXPECT_TRUE(runtime::isTranslocated(
      "/private/var/folders/xy/T/AppTranslocation/0D3E7A5C-1B2F-4C6D-8E9F-0A1B2C3D4E5F/d/"
      "Fjelltavlaren.app/Contents/MacOS/fjelltavlaren-installer"));
  EXPECT_FALSE(runtime::isTranslocated(
      "/Volumes/MINNEPINNE/Fjelltavlaren.app/Contents/MacOS/fjelltavlaren-installer"));
  EXPECT_FALSE(runtime::isTranslocated("/Applications/AppTranslocation.app/Contents/MacOS/x"));
}

}  // namespace
