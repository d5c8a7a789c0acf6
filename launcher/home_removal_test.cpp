#include "launcher/home_removal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "launcher/single_instance.hpp"
#include "launcher/startup.hpp"
#include "runtime/paths.hpp"
#include "testing/support/mac_tools_test.hpp"
#include "testing/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using launcher::removal;
using testsupport::exists;
using testsupport::readFile;
using testsupport::writeFile;

constexpr const char* kDomain = "no.fjelltavlaren.launcher";

class HomeRemoval : public testsupport::macToolsTest {
 protected:
  std::string home() const { return dir_ / "home"; }
  std::string inHome(const std::string& rel) const { return home() + "/" + rel; }
  std::string preferences() const {
    return inHome("Library/Preferences/" + std::string(kDomain) + ".plist");
  }
  void makeTree(const std::string& dir) const {
    fs::create_directories(dir + "/sub/deeper");
    writeFile(dir + "/file", "a");
    writeFile(dir + "/sub/deeper/file", "b");
  }
  std::vector<nlohmann::json> defaultsCalls() const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& c : calls())
      if (c["tool"] == "defaults") out.push_back(c["argv"]);
    return out;
  }

  testsupport::ScopedEnv homeEnv_{"HOME", dir_ / "home"};
};

TEST_F(HomeRemoval, AFolderGoesWholeAndALinkGoesWithoutWhatItPointsTo) {
  const std::string caches = inHome("Library/Caches/Fjelltavlaren");
  const std::string elsewhere = dir_ / "elsewhere";
  makeTree(caches);
  makeTree(elsewhere);
  EXPECT_EQ(launcher::removeFolder(caches).kind, removal::removed);
  EXPECT_FALSE(exists(caches));
  EXPECT_TRUE(exists(inHome("Library/Caches")));
  EXPECT_EQ(launcher::removeFolder(caches).kind, removal::absent);

  fs::create_directory_symlink(elsewhere, caches);
  EXPECT_EQ(launcher::removeFolder(caches).kind, removal::removed);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(caches)));
  EXPECT_EQ(readFile(elsewhere + "/sub/deeper/file"), "b");
}

TEST_F(HomeRemoval, TheSupportFolderGoesLockAndAllAndALaunchAfterwardsStartsAfresh) {
  launcher::prepareStartup();
  const std::string support = runtime::supportDir();
  writeFile(runtime::htmlPath(), "<html></html>");
  writeFile(runtime::stagingRecordPath(), "");
  makeTree(support + "/leftover");
  launcher::instanceLock held = launcher::singleInstance();
  ASSERT_TRUE(held.handle);

  launcher::removalOutcome gone = launcher::removeSupportFolder(support, runtime::lockPath(), true);
  EXPECT_EQ(gone.kind, removal::removed) << gone.err.message();
  EXPECT_FALSE(exists(support));
  // The removal's own lock is on a file that is no more: a launch now takes a new one.
  launcher::prepareStartup();
  launcher::instanceLock next = launcher::singleInstance();
  EXPECT_TRUE(next.mayRun);
  EXPECT_TRUE(next.handle);
}

TEST_F(HomeRemoval, ASupportFolderMadeOnlyForTheLockCountsAsAbsentAndStillGoes) {
  struct {
    const char* name;
    bool withFolder;
    bool wasThere;
    removal want;
  } cases[] = {
      {"made for the lock", true, false, removal::absent},
      {"there before", true, true, removal::removed},
      {"not there at all", false, false, removal::absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.withFolder) {
      fs::create_directories(runtime::supportDir());
      writeFile(runtime::lockPath(), "");
    }
    launcher::removalOutcome gone =
        launcher::removeSupportFolder(runtime::supportDir(), runtime::lockPath(), c.wasThere);
    EXPECT_EQ(gone.kind, c.want) << gone.err.message();
    EXPECT_FALSE(exists(runtime::supportDir()));
  }
}

TEST_F(HomeRemoval, ASupportFolderThatIsALinkLosesOnlyTheLink) {
  const std::string elsewhere = dir_ / "elsewhere";
  makeTree(elsewhere);
  fs::create_directories(inHome("Library/Application Support"));
  fs::create_directory_symlink(elsewhere, runtime::supportDir());
  EXPECT_EQ(launcher::removeSupportFolder(runtime::supportDir(), runtime::lockPath(), true).kind,
            removal::removed);
  EXPECT_FALSE(exists(runtime::supportDir()));
  EXPECT_EQ(readFile(elsewhere + "/file"), "a");
}

TEST_F(HomeRemoval, TheUsersSettingsGoThroughTheMacsDefaultsToolAndAbsentIsNoFailure) {
  fs::create_directories(fs::path(preferences()).parent_path());
  writeFile(preferences(), "<plist version=\"1.0\"><dict/></plist>");
  EXPECT_EQ(launcher::removeUserSettings(kDomain).kind, removal::removed);
  EXPECT_FALSE(exists(preferences()));
  EXPECT_EQ(launcher::removeUserSettings(kDomain).kind, removal::absent);
  const nlohmann::json deleted = nlohmann::json::array({"delete", kDomain});
  EXPECT_EQ(defaultsCalls(), (std::vector<nlohmann::json>{deleted, deleted}));
  EXPECT_NE(log().find("$ " + testsupport::testingDir() + "/fake_tools/defaults delete " + kDomain),
            std::string::npos)
      << log();
}

TEST_F(HomeRemoval, ADefaultsToolThatFailsOtherwiseIsAFailure) {
  const std::string tools = dir_ / "tools";
  fs::create_directories(tools);
  writeFile(tools + "/defaults", "#!/bin/sh\necho 'Could not write domain' >&2\nexit 1\n", 0755);
  bridge::runDesktopToolsFrom(tools);
  launcher::removalOutcome r = launcher::removeUserSettings(kDomain);
  EXPECT_EQ(r.kind, removal::failed);
  EXPECT_NE(r.err.message().find("Could not write domain"), std::string::npos) << r.err.message();
}

}  // namespace
