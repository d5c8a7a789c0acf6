#include "classroom/package_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "classroom/package_search.hpp"
#include "classroom/sha256.hpp"
#include "runtime/paths.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/test_support.hpp"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;
namespace fs = std::filesystem;

std::string indexFor(const std::string& file, const std::string& content) {
  return fmt::format(
      R"({{"format":1,"images":[],"model":{{"name":"llama3.2","file":"{}","bytes":{},"sha256":"{}"}}}})",
      file, content.size(), classroom::sha256Of(content));
}

TEST(Sha256, MatchesTheKnownSums) {
  EXPECT_EQ(classroom::sha256Of(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(classroom::sha256Of("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  classroom::sha256 pieces;
  pieces.update("a");
  pieces.update("bc");
  EXPECT_EQ(pieces.hexDigest(), classroom::sha256Of("abc"));
}

class PackageFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(pkg_);
    ASSERT_TRUE(runtime::openRunLog(dir_ / "log"));
  }
  void TearDown() override { runtime::closeRunLog(); }

  TempDir dir_;
  std::string pkg_ = dir_ / "stick/Fjelltavlaren-pakke";
};

TEST_F(PackageFolder, ReadsAGoodPackage) {
  writeFile(pkg_ + "/llama3.2.tar", "model");
  writeFile(pkg_ + "/pakke.json", indexFor("llama3.2.tar", "model"));
  classroom::readPackage r = classroom::readPackageAt(pkg_);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_TRUE(r.package.index.Model);
  classroom::openedFile f = classroom::openInFolder(r.package.dirFd.get(), "llama3.2.tar");
  ASSERT_FALSE(f.err) << f.err.message();
  EXPECT_EQ(f.bytes, 5);
}

// Each leaves the package unused, with the reason; none opens a file outside the folder.
TEST_F(PackageFolder, RefusesBadIndexFiles) {
  writeFile(dir_ / "outside.json", indexFor("llama3.2.tar", "x"));
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* says;
  } cases[] = {
      {"missing", [](const std::string&) {}, "No such file"},
      {"empty", [](const std::string& p) { writeFile(p, ""); }, "pakke.json er tom"},
      {"100 MB",
       [](const std::string& p) {
         writeFile(p, "{");
         ASSERT_EQ(::truncate(p.c_str(), 100'000'000), 0);
       },
       "større enn 64 KiB"},
      {"a link leading out",
       [&](const std::string& p) { fs::create_symlink(dir_ / "outside.json", p); }, "lenke"},
      {"a hard link to a file elsewhere",
       [&](const std::string& p) { fs::create_hard_link(dir_ / "outside.json", p); },
       "harde lenker"},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, "ikke en vanlig fil"},
      {"a FIFO that nobody writes",
       [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "ikke en vanlig fil"},
  };
  for (const auto& c : cases) {
    fs::remove_all(pkg_);
    fs::create_directories(pkg_);
    c.make(pkg_ + "/pakke.json");
    classroom::readPackage r = classroom::readPackageAt(pkg_);
    ASSERT_TRUE(r.err) << c.what;
    EXPECT_FALSE(r.absent) << c.what;
    EXPECT_NE(r.err.message().find(c.says), std::string::npos) << c.what << ": " << r.err.message();
  }
}

TEST_F(PackageFolder, NamedFilesAreOpenedOnlyInsideTheFolder) {
  writeFile(dir_ / "secret", "private key");
  fs::create_symlink(dir_ / "secret", pkg_ + "/llama3.2.tar");
  writeFile(pkg_ + "/pakke.json", indexFor("llama3.2.tar", "private key"));
  classroom::readPackage r = classroom::readPackageAt(pkg_);
  ASSERT_FALSE(r.err);
  for (const char* name : {"llama3.2.tar", "../secret", "/etc/passwd", "."}) {
    classroom::openedFile f = classroom::openInFolder(r.package.dirFd.get(), name);
    EXPECT_TRUE(f.err) << name;
    EXPECT_FALSE(f.fd) << name;
  }
}

TEST_F(PackageFolder, SearchTakesTheFirstUsablePlaceAndLogsThoseItPasses) {
  const std::string app = dir_ / "share/Fjelltavlaren.app/Contents/MacOS/fjelltavlaren-installer";
  const std::string volumes = dir_ / "Volumes";
  const std::string managed = dir_ / "Managed";
  for (const char* v : {"B-PINNE", "A-PINNE", ".hidden"}) fs::create_directories(volumes + "/" + v);
  auto places = classroom::packagePlaces(app, volumes, managed);
  EXPECT_EQ(places,
            (std::vector<std::string>{
                dir_ / "share/Fjelltavlaren-pakke", volumes + "/A-PINNE/Fjelltavlaren-pakke",
                volumes + "/B-PINNE/Fjelltavlaren-pakke", managed + "/Fjelltavlaren-pakke"}));
  EXPECT_EQ(classroom::appFolder(dir_ / "bin/fjelltavlaren-installer"), dir_ / "bin");

  // Beside the app: a package being made (no pakke.json yet); on A: format 2; on B: good.
  fs::create_directories(places[0]);
  fs::create_directories(places[1]);
  writeFile(places[1] + "/pakke.json", R"({"format":2})");
  fs::create_directories(places[2]);
  writeFile(places[2] + "/pakke.json", indexFor("llama3.2.tar", "m"));
  fs::create_directories(places[3]);
  writeFile(places[3] + "/pakke.json", indexFor("llama3.2.tar", "m"));

  classroom::packageSearch search(places);
  const classroom::classroomPackage* found = search.get();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->dir, places[2]);
  EXPECT_EQ(search.get(), found);  // searched once
  std::string log = testsupport::readFile(dir_ / "log");
  EXPECT_NE(
      log.find("Klassepakken i " + places[0] + " ble ikke brukt: klarte ikke å åpne «pakke.json»"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Klassepakken i " + places[1] + " ble ikke brukt: pakke.json har format 2"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Klassepakke funnet: " + places[2]), std::string::npos) << log;
  EXPECT_EQ(log.find("Klassepakke funnet: " + places[3]), std::string::npos) << log;
  size_t count = 0;
  for (size_t at = 0; (at = log.find("Klassepakke funnet", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 1u);
}

// What a package says is its own text: a file name with a line break cannot forge a
// line of the launcher's in the log.
TEST_F(PackageFolder, APackagesOwnTextStaysOnOneLineOfTheLog) {
  writeFile(pkg_ + "/pakke.json", indexFor("x/\\nSpråkmodellen llama3.2 er klar.", "m"));
  EXPECT_FALSE(classroom::findPackage({pkg_}));
  std::string log = testsupport::readFile(dir_ / "log");
  EXPECT_NE(log.find("ble ikke brukt: pakke.json er ugyldig: "), std::string::npos) << log;
  EXPECT_NE(log.find("x/\\nSpråkmodellen"), std::string::npos) << log;
  EXPECT_EQ(log.find("\nSpråkmodellen"), std::string::npos) << log;
}

// A volume another account mounted (here: whose folder another user owns, as the Linux
// build tells the mount's owner) is passed over, however good its package; one of this
// user's is taken.
TEST_F(PackageFolder, AVolumeAnotherAccountMountedIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  const std::string volumes = dir_ / "Volumes";
  const std::string theirs = volumes + "/A-ANDRES", ours = volumes + "/B-EGEN";
  for (const std::string& v : {theirs, ours}) {
    fs::create_directories(v + "/Fjelltavlaren-pakke");
    writeFile(v + "/Fjelltavlaren-pakke/pakke.json", indexFor("llama3.2.tar", "m"));
  }
  ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
  auto places = classroom::packagePlaces("", volumes, dir_ / "Managed");
  EXPECT_EQ(places, (std::vector<std::string>{ours + "/Fjelltavlaren-pakke",
                                              dir_ / "Managed/Fjelltavlaren-pakke"}));
  std::string log = testsupport::readFile(dir_ / "log");
  EXPECT_NE(log.find("Klassepakken i " + theirs +
                     "/Fjelltavlaren-pakke ble ikke brukt: volumet er koblet til av en annen "
                     "bruker"),
            std::string::npos)
      << log;
}

// Beside the app (in /Users/Shared, say) anyone may create the package folder: a folder
// or a pakke.json another account made, or may change, is passed over and said so; the
// same package of this user's is taken.
TEST_F(PackageFolder, APackageAnotherAccountMadeOrMayChangeIsPassedOver) {
  const bool root = ::geteuid() == 0;
  struct ownerCase {
    const char* what;
    bool needsRoot;
    std::function<void()> plant;
    bool taken;
  };
  const std::string index = pkg_ + "/pakke.json";
  const ownerCase cases[] = {
      {"this user's", false, [] {}, true},
      {"group-writable folder", false, [this] { fs::permissions(pkg_, fs::perms(0775)); }, false},
      {"pakke.json writable by the group", false,
       [&index] { fs::permissions(index, fs::perms(0664)); }, false},
      {"folder writable by all", false, [this] { fs::permissions(pkg_, fs::perms(0777)); }, false},
      {"sticky folder writable by all", false, [this] { fs::permissions(pkg_, fs::perms(01777)); },
       false},
      {"pakke.json writable by all", false, [&index] { fs::permissions(index, fs::perms(0666)); },
       false},
      {"folder of another uid", true, [this] { ASSERT_EQ(::chown(pkg_.c_str(), 4242, 4242), 0); },
       false},
      {"pakke.json of another uid", true,
       [&index] { ASSERT_EQ(::chown(index.c_str(), 4242, 4242), 0); }, false},
  };
  for (const ownerCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && !root) continue;  // giving a file away needs root
    fs::remove_all(pkg_);
    fs::create_directories(pkg_);
    fs::permissions(pkg_, fs::perms(0755));
    writeFile(pkg_ + "/llama3.2.tar", "model");
    writeFile(index, indexFor("llama3.2.tar", "model"));
    fs::permissions(index, fs::perms(0644));
    writeFile(dir_ / "log", "");
    c.plant();
    EXPECT_EQ(static_cast<bool>(classroom::findPackage({pkg_})), c.taken);
    const std::string log = testsupport::readFile(dir_ / "log");
    if (c.taken) {
      EXPECT_NE(log.find("Klassepakke funnet: " + pkg_), std::string::npos) << log;
    } else {
      // Another account's folder or file is named as such; one that others may write, so.
      const std::string why = c.needsRoot ? "mappen er laget av en annen bruker"
                                          : "andre brukere på denne Mac-en kan endre innholdet";
      EXPECT_NE(log.find("Klassepakken i " + pkg_ + " ble ikke brukt: " + why), std::string::npos)
          << log;
    }
  }
}

// Every local account of a Mac is in the group staff: a package folder or a pakke.json
// the group may write is passed over wherever the search finds it, as one all may write.
TEST_F(PackageFolder, WhatTheGroupMayWriteIsPassedOverInEveryPlace) {
  const std::string app = dir_ / "Programmer/Fjelltavlaren.app/Contents/MacOS/fjelltavlaren";
  const std::string volumes = dir_ / "Volumes", managed = dir_ / "Managed", it = dir_ / "IT";
  for (const std::string& d : {runtime::parentDir(app), volumes + "/PINNE", managed, it})
    fs::create_directories(d);
  const std::vector<std::string> where = {
      it + "/Fjelltavlaren-pakke", dir_ / "Programmer/Fjelltavlaren-pakke",
      volumes + "/PINNE/Fjelltavlaren-pakke", managed + "/Fjelltavlaren-pakke"};
  struct modes {
    const char* what;
    fs::perms folder, index;
    bool taken;
  };
  const modes table[] = {
      {"only the owner may write", fs::perms(0755), fs::perms(0644), true},
      {"the group may write the folder", fs::perms(0775), fs::perms(0644), false},
      {"the group may write pakke.json", fs::perms(0755), fs::perms(0664), false},
      {"all may write the folder", fs::perms(0757), fs::perms(0644), false},
  };
  for (const std::string& place : where) {
    for (const modes& m : table) {
      SCOPED_TRACE(fmt::format("{}: {}", place, m.what));
      for (const std::string& p : where) fs::remove_all(p);
      fs::create_directories(place);
      writeFile(place + "/llama3.2.tar", "model");
      writeFile(place + "/pakke.json", indexFor("llama3.2.tar", "model"));
      fs::permissions(place, m.folder);
      fs::permissions(place + "/pakke.json", m.index);
      writeFile(dir_ / "log", "");
      // IT's folder holds the package folder only now: its places are looked up again.
      const std::vector<std::string> now =
          classroom::packagePlaces(app, volumes, managed, std::optional<std::string>(it));
      ASSERT_NE(std::find(now.begin(), now.end(), place), now.end());
      std::optional<classroom::classroomPackage> found = classroom::findPackage(now);
      EXPECT_EQ(static_cast<bool>(found), m.taken);
      const std::string log = testsupport::readFile(dir_ / "log");
      EXPECT_EQ(log.find("Klassepakken i " + place +
                         " ble ikke brukt: andre brukere på denne Mac-en kan endre "
                         "innholdet") != std::string::npos,
                !m.taken)
          << log;
    }
  }
}

// IT's PackageFolder comes first, and is held to what every other place is held to.
TEST_F(PackageFolder, ITsFolderIsSearchedFirstAndCheckedAsEveryPlace) {
  const std::string share = dir_ / "Skole", other = dir_ / "Andres", link = dir_ / "Lenke";
  const std::string file = dir_ / "fil", missing = dir_ / "borte";
  const std::string itself = dir_ / "Klassepakke";  // a package folder by another name
  const std::string linkInside = dir_ / "LenkeInni";
  fs::create_directories(share + "/Fjelltavlaren-pakke");
  fs::create_directories(other + "/Fjelltavlaren-pakke");
  fs::create_directories(itself);
  fs::create_directories(linkInside);
  fs::create_directory_symlink(share, link);
  fs::create_directory_symlink(share + "/Fjelltavlaren-pakke", linkInside + "/Fjelltavlaren-pakke");
  writeFile(file, "");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(other.c_str(), 4242, 4242), 0);
  }
  struct row {
    std::string folder;
    std::vector<std::string> places;
    std::string logged;  // "" for nothing
  };
  const std::vector<row> rows = {
      {share, {share + "/Fjelltavlaren-pakke", share}, ""},
      {itself, {itself}, ""},
      {link, {}, "Mappen " + link + " fra IT (PackageFolder) ble ikke brukt: den er en lenke"},
      {linkInside,
       {linkInside},
       "Mappen " + linkInside +
           "/Fjelltavlaren-pakke fra IT (PackageFolder) ble ikke brukt: den er en lenke"},
      {missing, {}, "Mappen " + missing + " fra IT (PackageFolder) finnes ikke"},
      {file, {}, "Mappen " + file + " fra IT (PackageFolder) ble ikke brukt: den er ikke en mappe"},
  };
  auto check = [&](const row& r) {
    runtime::closeRunLog();
    fs::remove(dir_ / "log");
    ASSERT_TRUE(runtime::openRunLog(dir_ / "log"));
    auto places = classroom::packagePlaces("", dir_ / "Volumes", dir_ / "Managed", r.folder);
    std::vector<std::string> want = r.places;
    want.push_back(dir_ / "Managed/Fjelltavlaren-pakke");
    EXPECT_EQ(places, want) << r.folder;
    std::string log = testsupport::readFile(dir_ / "log");
    if (r.logged.empty()) {
      EXPECT_EQ(log, "") << r.folder;
    } else {
      EXPECT_NE(log.find("  " + r.logged + "\n"), std::string::npos) << r.folder << ": " << log;
    }
  };
  for (const row& r : rows) check(r);
  if (root) {
    check({other,
           {},
           "Mappen " + other +
               " fra IT (PackageFolder) ble ikke brukt: den tilhører en annen bruker"});
  }

  // First: IT's package wins over the one beside the app.
  writeFile(share + "/Fjelltavlaren-pakke/pakke.json", indexFor("llama3.2.tar", "m"));
  const std::string app = dir_ / "app/Fjelltavlaren.app/Contents/MacOS/fjelltavlaren-installer";
  fs::create_directories(dir_ / "app/Fjelltavlaren-pakke");
  writeFile(dir_ / "app/Fjelltavlaren-pakke/pakke.json", indexFor("llama3.2.tar", "m"));
  auto found = classroom::findPackage(
      classroom::packagePlaces(app, dir_ / "Volumes", dir_ / "Managed", share));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dir, share + "/Fjelltavlaren-pakke");
}

TEST_F(PackageFolder, NoPlaceHoldingAPackageFindsNothingSilently) {
  classroom::packageSearch search({dir_ / "nowhere/Fjelltavlaren-pakke"});
  EXPECT_EQ(search.get(), nullptr);
  EXPECT_EQ(testsupport::readFile(dir_ / "log"), "");
}

}  // namespace
