#include "bridge/path_lookup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/support/test_support.hpp"

namespace {

using testsupport::ScopedEnv;

TEST(LookPath, FirstRegularExecutableInAnAbsoluteDirectoryWins) {
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "a/tool");  // a directory is not a program
  std::filesystem::create_directories(dir / "b");
  std::filesystem::create_directories(dir / "c");
  testsupport::writeFile(dir / "b/tool", "not executable", 0644);
  testsupport::writeFile(dir / "c/tool", "#!/bin/sh\n", 0755);
  ScopedEnv p("PATH", ":" + dir / "a" + ":relative:" + dir / "b" + ":" + dir / "c");
  EXPECT_EQ(bridge::lookPath("tool"), dir / "c/tool");
  EXPECT_EQ(bridge::lookPath("missing"), std::nullopt);
  EXPECT_EQ(bridge::lookPath(dir / "c/tool"), dir / "c/tool");
}

}  // namespace
