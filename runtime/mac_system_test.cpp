#include "runtime/mac_system.hpp"

#include <gtest/gtest.h>

#include "runtime/program_path.hpp"
#include "testing/support/test_support.hpp"

namespace {

TEST(MacSystem, ReadsTheVersionAsTheSystemWritesIt) {
  struct versionCase {
    const char* text;
    bool ok;
    int major;
    int minor;
    const char* shown;
  };
  const versionCase cases[] = {
      {"12.7", true, 12, 7, "12.7"},
      {"14.5.1", true, 14, 5, "14.5.1"},
      {"15", true, 15, 0, "15"},
      {"11.7.10", true, 11, 7, "11.7.10"},
      // Big Sur as a program built for an older macOS sees it: macOS 11.
      {"10.16", true, 11, 0, "11"},
      {"10.15.7", true, 10, 15, "10.15.7"},
      {"", false, 0, 0, ""},
      {"9.2", false, 0, 0, ""},
      {"12.x", false, 0, 0, ""},
      {"12.7 beta", false, 0, 0, ""},
      {"-12.7", false, 0, 0, ""},
  };
  for (const versionCase& c : cases) {
    runtime::macSystem mac;
    ASSERT_EQ(runtime::parseMacSystem(c.text, "arm64", mac), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(mac.major, c.major) << c.text;
    EXPECT_EQ(mac.minor, c.minor) << c.text;
    EXPECT_EQ(mac.version, c.shown) << c.text;
  }
  runtime::macSystem mac;
  EXPECT_FALSE(runtime::parseMacSystem("14.5", "x86_64", mac));  // arch as images name it
}

TEST(MacSystem, TheSeamStandsForTheVersionAndTheProcessor) {
  {
    testsupport::ScopedEnv seam(runtime::kMacosSeam, "12.7,x86_64");
    runtime::macSystem mac;
    ASSERT_TRUE(runtime::macFromSeam(mac));
    EXPECT_EQ(mac.version, "12.7");
    EXPECT_EQ(mac.major, 12);
    EXPECT_EQ(mac.arch, "amd64");
    EXPECT_EQ(runtime::machineArch(), "amd64");  // the package's arch follows it too
    EXPECT_EQ(runtime::processorName(mac.arch), "Intel");
  }
  {
    testsupport::ScopedEnv seam(runtime::kMacosSeam, "14.5,arm64");
    EXPECT_EQ(runtime::machineArch(), "arm64");
    runtime::macSystem mac;
    ASSERT_TRUE(runtime::macFromSeam(mac));
    EXPECT_EQ(runtime::processorName(mac.arch), "Apple silicon");
  }
  for (const char* unreadable : {"", "12.7", "12.7,sparc", "tolv,arm64"}) {
    testsupport::ScopedEnv seam(runtime::kMacosSeam, unreadable);
    runtime::macSystem mac;
    EXPECT_FALSE(runtime::macFromSeam(mac)) << unreadable;
  }
}

TEST(MacSystem, WithoutTheSeamThisComputerIsACurrentMac) {
  testsupport::ScopedEnv seam(runtime::kMacosSeam, std::nullopt);
  const runtime::macSystem mac = runtime::thisMac();
  EXPECT_EQ(mac.major, 15);
  EXPECT_EQ(mac.version, "15");
  EXPECT_EQ(mac.arch, runtime::machineArch());
  EXPECT_FALSE(mac.arch.empty());
}

}  // namespace
