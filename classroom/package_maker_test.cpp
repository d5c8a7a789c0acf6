// Making a package from a container that has the model, with the podman stand-in.
#include "classroom/package_maker.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/text.hpp"
#include "bridge/termination_signals.hpp"

#include "classroom/file_check.hpp"
#include "classroom/package_folder.hpp"
#include "classroom/package_index.hpp"
#include "classroom/sha256.hpp"
#include "testing/support/leaping_clock.hpp"
#include "testing/support/mac_tools_test.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
namespace fs = std::filesystem;

class PackageMaker : public testsupport::macToolsTest {
 protected:
  void SetUp() override {
    macToolsTest::SetUp();
    // A running container, as the podman stand-in keeps it, with the model in its volume.
    testsupport::writeFile(dir_ / "state.json", R"({"machines": [{"Name": "podman-machine-default",
        "Running": true}], "volumes": ["ollama_storage"], "images": ["docker.io/ollama/ollama"],
        "containers": {"ollama": {"running": true}}})");
    testsupport::writeFile(dir_ / "podman.json", R"({"sleep": {"save": 1.0}})");
    ASSERT_EQ(std::system(fmt::format("{} -c 'import sys; sys.path.insert(0, \"{}\"); import "
                                      "fake_ollama; fake_ollama.write_model_files(\"{}\")'",
                                      testsupport::python(), testsupport::testingDir(),
                                      dir_ / "podman-volumes/ollama_storage/models")
                              .c_str()),
              0);
    fs::create_directories(stick_);
  }

  classroom::madePackage make(std::chrono::milliseconds progressEvery = 5s) {
    return classroom::makePackage(stick_, "docker.io/ollama/ollama", "amd64",
                                  {.say = [this](std::string_view l) { lines_.emplace_back(l); },
                                   .progressEvery = progressEvery});
  }
  bool called(const std::string& prefix) const {
    for (const auto& c : calls()) {
      if (c["tool"] == "podman" &&
          base::join(c["argv"].get<std::vector<std::string>>(), " ").rfind(prefix, 0) == 0)
        return true;
    }
    return false;
  }
  // The names in `dir`, sorted; none when it is no folder.
  static std::vector<std::string> files(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    if (fs::is_symlink(dir) || !fs::is_directory(dir, ec)) return names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every file pakke.json in `pkg` names is there, a regular file with the size and the
  // sum its entry gives: what a Mac of the class will check before it uses any of them.
  static void expectEveryNamedFileWhole(const std::string& pkg) {
    classroom::readPackage r = classroom::readPackageAt(pkg);
    ASSERT_FALSE(r.err) << r.err.message();
    struct named {
      std::string file;
      int64_t bytes;
      std::string sha256;
    };
    std::vector<named> entries;
    for (const classroom::packageImage& i : r.package.index.Images)
      entries.push_back({i.File, i.Bytes, i.Sha256});
    if (r.package.index.Model)
      entries.push_back({r.package.index.Model->File, r.package.index.Model->Bytes,
                         r.package.index.Model->Sha256});
    for (const classroom::packageMachine& m : r.package.index.Machines)
      entries.push_back({m.File, m.Bytes, m.Sha256});
    ASSERT_FALSE(entries.empty());
    for (const named& e : entries) {
      SCOPED_TRACE(e.file);
      const std::string path = pkg + "/" + e.file;
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)))
          << "pakke.json names a missing file";
      const std::string content = testsupport::readFile(path);
      EXPECT_EQ(static_cast<int64_t>(content.size()), e.bytes);
      EXPECT_EQ(classroom::sha256Of(content), e.sha256);
    }
  }

  std::string stick_ = dir_ / "MINNEPINNE";
  std::vector<std::string> lines_;
  ScopedEnv state_{"FAKE_PODMAN_STATE", dir_ / "state.json"};
  ScopedEnv scenario_{"FAKE_PODMAN_SCENARIO", dir_ / "podman.json"};
};

TEST_F(PackageMaker, WritesTheFilesAndPakkeJsonWithTheirSumsAndSaysEachStep) {
  // At the program's own pace of a line every 5 s, on a clock where the save takes
  // 11 s however fast or busy this machine is: two progress lines, judged by that clock.
  testsupport::leapingClock clock;
  std::thread leap([&] {
    for (int i = 0; i < 3000 && !called("save"); ++i) std::this_thread::sleep_for(10ms);
    clock.leapUpTo(11s);
  });
  classroom::madePackage made = make(5s);
  leap.join();
  ASSERT_FALSE(made.err) << made.err.message();
  const std::string pkg = stick_ + "/Fjelltavlaren-pakke";
  EXPECT_EQ(made.dir, pkg);
  classroom::readPackage r = classroom::readPackageAt(pkg);
  ASSERT_FALSE(r.err) << r.err.message();
  const classroom::packageImage* image = r.package.index.imageFor("amd64");
  ASSERT_NE(image, nullptr);
  ASSERT_TRUE(r.package.index.Model);
  const classroom::packageModel& model = *r.package.index.Model;
  // Each archive under a name of its own, from its sum.
  EXPECT_EQ(image->File, "ollama-amd64-" + image->Sha256.substr(0, 12) + ".tar");
  EXPECT_EQ(model.File, "llama3.2-" + model.Sha256.substr(0, 12) + ".tar");
  EXPECT_EQ(image->Sha256, classroom::sha256Of(testsupport::readFile(pkg + "/" + image->File)));
  EXPECT_EQ(model.Sha256, classroom::sha256Of(testsupport::readFile(pkg + "/" + model.File)));
  EXPECT_EQ(made.bytes, image->Bytes + model.Bytes);
  EXPECT_EQ(files(pkg), (std::vector<std::string>{model.File, image->File, "pakke.json"}));
  // podman wrote no file itself: the archive came on its standard output.
  EXPECT_TRUE(called("save --format oci-archive docker.io/ollama/ollama"));
  EXPECT_EQ(fs::status(pkg).permissions(), fs::perms(0755));

  ASSERT_GE(lines_.size(), 6u);
  EXPECT_EQ(lines_[0], "Lager klassepakken i " + pkg + " …");
  EXPECT_EQ(lines_[1], "Lagrer Ollama (amd64) …");
  EXPECT_EQ(lines_[2], "  0 byte så langt");
  EXPECT_EQ(lines_[3], lines_[2]);  // the save's data comes at its end here
  EXPECT_EQ(lines_[4], "Leser manifestet til llama3.2 …");
  size_t progress = 0;
  for (const std::string& l : lines_) {
    if (l.rfind("  ", 0) == 0) ++progress;
  }
  EXPECT_EQ(progress, 2u) << base::join(lines_, "\n");
  EXPECT_EQ(lines_.back(), "Skriver pakke.json …");
}

// Made again: the new archives under their own names, pakke.json into place last, and
// only then the files no pakke.json names any more removed; the other Mac's image stays.
TEST_F(PackageMaker, MadeAgainKeepsTheOtherArchAndRemovesOnlyWhatNothingNamesAnyMore) {
  const std::string pkg = stick_ + "/Fjelltavlaren-pakke";
  fs::create_directories(pkg);
  fs::permissions(pkg, fs::perms(0755));
  const std::string armImage = "an image saved on an Apple silicon Mac";
  testsupport::writeFile(pkg + "/ollama-arm64.tar", armImage);
  testsupport::writeFile(pkg + "/llama3.2.tar", "old");
  testsupport::writeFile(pkg + "/ollama-amd64.tar", "old image");
  testsupport::writeFile(pkg + "/LESMEG.txt", "the teacher's own note");
  testsupport::writeFile(
      pkg + "/pakke.json",
      fmt::format(R"({{"format": 1, "images": [{{"reference": "docker.io/ollama/ollama",
        "arch": "arm64", "file": "ollama-arm64.tar", "bytes": {}, "sha256": "{}"}},
        {{"reference": "docker.io/ollama/ollama", "arch": "amd64", "file": "ollama-amd64.tar",
        "bytes": 9, "sha256": "{}"}}], "model": {{"name": "llama3.2", "file": "llama3.2.tar",
        "bytes": 3, "sha256": "{}"}}}})",
                  armImage.size(), classroom::sha256Of(armImage), classroom::sha256Of("old image"),
                  classroom::sha256Of("old")));
  ASSERT_FALSE(make().err);
  classroom::readPackage r = classroom::readPackageAt(pkg);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_EQ(r.package.index.Images.size(), 2u);
  EXPECT_EQ(r.package.index.Images[0].File, "ollama-arm64.tar");
  const std::string image = r.package.index.Images[1].File, model = r.package.index.Model->File;
  EXPECT_EQ(files(pkg), (std::vector<std::string>{"LESMEG.txt", model, image, "ollama-arm64.tar",
                                                  "pakke.json"}));
  // The same once more: the same names, nothing lost.
  ASSERT_FALSE(make().err);
  EXPECT_EQ(files(pkg), (std::vector<std::string>{"LESMEG.txt", model, image, "ollama-arm64.tar",
                                                  "pakke.json"}));
}

TEST_F(PackageMaker, AFailureLeavesNoPartialFileAndTheEarlierPakkeJsonAsItWas) {
  ASSERT_FALSE(make().err);
  const std::string pkg = stick_ + "/Fjelltavlaren-pakke";
  const std::string before = testsupport::readFile(pkg + "/pakke.json");
  const std::vector<std::string> filesBefore = files(pkg);
  // The container stops answering once the image is saved.
  testsupport::writeFile(
      dir_ / "podman.json",
      R"({"fail": {"exec": {"rc": 125, "stderr": "Error: can only create exec sessions on running containers: container state improper\n"}}})");
  classroom::madePackage again = make();
  ASSERT_TRUE(again.err);
  EXPECT_NE(again.err.message().find("container state improper"), std::string::npos)
      << again.err.message();
  EXPECT_EQ(testsupport::readFile(pkg + "/pakke.json"), before);
  // The earlier package whole: every file it names, as it was.
  EXPECT_EQ(files(pkg), filesBefore);
  classroom::readPackage r = classroom::readPackageAt(pkg);
  ASSERT_FALSE(r.err) << r.err.message();
  for (const classroom::packageImage& i : r.package.index.Images)
    EXPECT_EQ(classroom::sha256Of(testsupport::readFile(pkg + "/" + i.File)), i.Sha256);
}

// A folder another account made, or may change, or a link in its place: refused before
// anything is written or read, with the folder named.
TEST_F(PackageMaker, AFolderOthersMayChangeIsRefusedAndNothingIsWritten) {
  const std::string pkg = stick_ + "/Fjelltavlaren-pakke";
  const std::string refused =
      "Mappen " + pkg + " kan endres av andre brukere på denne Mac-en; velg en annen mappe.";
  struct folderCase {
    const char* what;
    std::function<void()> plant;
    bool needsRoot = false;  // giving a folder away does
  };
  const folderCase cases[] = {
      {"writable by all",
       [&] { fs::create_directory(pkg), fs::permissions(pkg, fs::perms(0777)); }},
      {"sticky and writable by all",
       [&] { fs::create_directory(pkg), fs::permissions(pkg, fs::perms(01777)); }},
      {"writable by the group",
       [&] { fs::create_directory(pkg), fs::permissions(pkg, fs::perms(0775)); }},
      {"a link to a folder of the teacher's",
       [&] {
         fs::create_directory(dir_ / "elsewhere");
         fs::create_directory_symlink(dir_ / "elsewhere", pkg);
       }},
      {"another account's",
       [&] {
         fs::create_directory(pkg);
         fs::permissions(pkg, fs::perms(0755));
         ASSERT_EQ(::chown(pkg.c_str(), 4242, 4242), 0);
       },
       true},
  };
  for (const folderCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;
    fs::remove_all(pkg);
    fs::remove_all(dir_ / "elsewhere");
    c.plant();
    lines_.clear();
    fs::remove(dir_ / "record");
    classroom::madePackage made = make();
    ASSERT_TRUE(made.err);
    EXPECT_EQ(made.err.message(), refused);
    EXPECT_TRUE(lines_.empty()) << base::join(lines_, "\n");
    EXPECT_FALSE(called("save"));
    EXPECT_EQ(files(pkg), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(pkg));  // not the maker's to remove
  }
}

// In a folder of this user's, what stands where the maker writes is never opened: a
// link planted there leaves its target as it was, a file another account left there
// keeps its content (and its owner no way into the package), and the making fails; a
// leftover of the maker's own goes first, and the maker creates its file anew.
TEST_F(PackageMaker, NeverWritesThroughWhatStandsWhereItsFilesGo) {
  const std::string pkg = stick_ + "/Fjelltavlaren-pakke";
  const std::string victim = dir_ / "teacher.txt";
  const std::string cache = dir_ / "machine/applehv/cache";
  fs::create_directories(cache);
  testsupport::writeFile(cache + "/" + std::string(64, 'a') + ".raw.zst", "the disk image");
  const classroom::machineImageSource source{
      .kind = {"5.8", "applehv", "amd64"}, .cacheDirs = {cache}, .suffix = ".raw.zst"};
  auto makeWithDisk = [&] {
    return classroom::makePackage(stick_, "docker.io/ollama/ollama", "amd64",
                                  {.say = [](std::string_view) {}}, &source);
  };
  struct planting {
    const char* what;
    std::function<void(const std::string& at)> plant;
    std::function<std::string(const std::string& at)> left;  // what must stay as it was
    bool needsRoot = false;                                  // giving a file away does
  };
  const planting plantings[] = {
      {"a link to a file of the teacher's",
       [&](const std::string& at) {
         testsupport::writeFile(victim, "the teacher's own");
         fs::create_symlink(victim, at);
       },
       [&](const std::string&) { return testsupport::readFile(victim); }},
      {"another account's file",
       [&](const std::string& at) {
         testsupport::writeFile(at, "the teacher's own");
         ASSERT_EQ(::chown(at.c_str(), 4242, 4242), 0);
       },
       [&](const std::string& at) {
         struct stat st {};
         EXPECT_EQ(::lstat(at.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 4242u);
         return testsupport::readFile(at);
       },
       true},
  };
  for (const planting& p : plantings) {
    if (p.needsRoot && ::geteuid() != 0) continue;
    for (const char* planted : {"ollama-amd64.tar.partial", "llama3.2.tar.partial",
                                "maskin-5.8-applehv-amd64.raw.zst.partial", "pakke.json.tmp"}) {
      SCOPED_TRACE(fmt::format("{} as {}", p.what, planted));
      fs::remove_all(pkg);
      fs::create_directory(pkg);
      fs::permissions(pkg, fs::perms(0755));
      const std::string at = pkg + "/" + planted;
      p.plant(at);
      classroom::madePackage made = makeWithDisk();
      ASSERT_TRUE(made.err);
      EXPECT_NE(made.err.message().find(std::string("klarte ikke å lage ") + planted),
                std::string::npos)
          << made.err.message();
      EXPECT_EQ(p.left(at), "the teacher's own");
      EXPECT_EQ(files(pkg), std::vector<std::string>{planted});  // only what was planted
    }
  }
  // A .partial a cut-off making left: removed, and the making goes on.
  fs::remove_all(pkg);
  fs::create_directory(pkg);
  fs::permissions(pkg, fs::perms(0755));
  testsupport::writeFile(pkg + "/ollama-amd64.tar.partial", "cut off");
  ASSERT_FALSE(make().err);
  EXPECT_FALSE(fs::exists(pkg + "/ollama-amd64.tar.partial"));
}

// Ended by a signal while it saves, the maker's .partial file goes before the signal's
// default action: the signal thread runs the cleanup the making registered.
TEST_F(PackageMaker, TheSignalsCleanupRemovesThePartialFiles) {
  testsupport::writeFile(dir_ / "podman.json", R"({"sleep": {"save": 3}})");
  const std::string partial = stick_ + "/Fjelltavlaren-pakke/ollama-amd64.tar.partial";
  bool seen = false, goneAfterCleanup = false;
  std::thread signalThread([&] {
    for (int i = 0; i < 3000 && !(called("save") && fs::exists(partial)); ++i)
      std::this_thread::sleep_for(10ms);
    seen = fs::exists(partial);
    bridge::runSignalCleanups();
    goneAfterCleanup = !fs::exists(partial);
  });
  (void)make();  // with its file gone under it, whether it fails is no matter here
  signalThread.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(goneAfterCleanup);
  EXPECT_FALSE(fs::exists(partial));
}

// Ended by a signal the moment a file of the making stands in the folder (created, or
// renamed into place under its own name), the maker leaves nothing behind: the signal's
// cleanup waits until the file is on its list, then removes it. Tried at every step.
TEST_F(PackageMaker, ASignalsCleanupNeverComesBetweenAFileAndItsListing) {
  testsupport::writeFile(dir_ / "podman.json", "{}");
  const std::string cache = dir_ / "machine/applehv/cache";
  fs::create_directories(cache);
  testsupport::writeFile(cache + "/" + std::string(64, 'a') + ".raw.zst", "the disk image");
  const classroom::machineImageSource source{
      .kind = {"5.8", "applehv", "amd64"}, .cacheDirs = {cache}, .suffix = ".raw.zst"};
  const std::string pkg = stick_ + "/Fjelltavlaren-pakke";
  auto makeWatching = [&](std::function<void(std::string_view)> inPlace) {
    fs::remove_all(pkg);
    return classroom::makePackage(stick_, "docker.io/ollama/ollama", "amd64",
                                  {.say = [](std::string_view) {}, .fileInPlace = inPlace},
                                  &source);
  };
  std::vector<std::string> steps;
  ASSERT_FALSE(makeWatching([&](std::string_view name) { steps.emplace_back(name); }).err);
  ASSERT_EQ(steps.size(), 7u) << base::join(steps, ", ");  // three archives, pakke.json.tmp
  for (size_t at = 0; at < steps.size(); ++at) {
    SCOPED_TRACE(steps[at]);
    size_t seen = 0;
    std::thread signalThread;
    std::atomic<bool> cleanedUp{false}, leftBehind{false};
    (void)makeWatching([&](std::string_view name) {
      if (seen++ != at) return;
      const std::string path = pkg + "/" + std::string(name);
      signalThread = std::thread([&, path, file = std::string(name)] {
        bridge::runSignalCleanups();
        // Here the signal's default action would end the maker. What stays must be named
        // by a whole pakke.json: on a loaded machine the making may have ended before the
        // cleanup had its turn, and then the package is complete, not left half made.
        const bool named = [&] {
          const std::string index = pkg + "/pakke.json";
          return fs::exists(index) && testsupport::readFile(index).find(file) != std::string::npos;
        }();
        leftBehind = fs::exists(fs::symlink_status(path)) && !named;
        cleanedUp = true;
      });
      // Time for a cleanup that does not wait to run to its end before the step goes on.
      for (int i = 0; i < 100 && !cleanedUp; ++i) std::this_thread::sleep_for(10ms);
    });
    ASSERT_TRUE(signalThread.joinable());
    signalThread.join();
    EXPECT_FALSE(leftBehind) << steps[at] << " stayed on the stick after the signal's cleanup";
  }
}

// The disk image Podman kept goes in with its entry; made again where Podman kept none,
// the maker says so, and the disk images of other kinds (and of this one) stay.
TEST_F(PackageMaker, TheMachinesDiskImageGoesInWhereAPodmanKeptOne) {
  const std::string cache = dir_ / "machine/applehv/cache";
  fs::create_directories(cache);
  testsupport::writeFile(cache + "/" + std::string(64, 'a') + ".raw.zst", "the disk image");
  const classroom::machineImageSource source{
      .kind = {"5.8", "applehv", "amd64"}, .cacheDirs = {cache}, .suffix = ".raw.zst"};
  auto makeWith = [&](const classroom::machineImageSource& s) {
    lines_.clear();
    return classroom::makePackage(stick_, "docker.io/ollama/ollama", "amd64",
                                  {.say = [this](std::string_view l) { lines_.emplace_back(l); }},
                                  &s);
  };
  const std::string pkg = stick_ + "/Fjelltavlaren-pakke";
  // An earlier package made on a Mac with Podman 4.9.
  fs::create_directories(pkg);
  testsupport::writeFile(pkg + "/maskin-4.9-qemu-amd64.qcow2.xz", "old qemu disk");
  classroom::packageIndex earlier;
  earlier.Format = 1;
  earlier.Machines.push_back({.Podman = "4.9",
                              .Disk = "qemu",
                              .Arch = "amd64",
                              .File = "maskin-4.9-qemu-amd64.qcow2.xz",
                              .Bytes = 13,
                              .Sha256 = classroom::sha256Of("old qemu disk")});
  testsupport::writeFile(pkg + "/pakke.json", classroom::encodePackageIndex(earlier));

  classroom::madePackage made = makeWith(source);
  ASSERT_FALSE(made.err) << made.err.message();
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "Kopierer maskinens diskbilde …"),
            lines_.end());
  classroom::readPackage r = classroom::readPackageAt(pkg);
  ASSERT_FALSE(r.err) << r.err.message();
  const classroom::packageMachine* disk = r.package.index.machineFor("5.8", "applehv", "amd64");
  ASSERT_NE(disk, nullptr);
  // Under a name of its own, from its sum.
  EXPECT_EQ(disk->File, "maskin-5.8-applehv-amd64-" +
                            classroom::sha256Of("the disk image").substr(0, 12) + ".raw.zst");
  EXPECT_EQ(testsupport::readFile(pkg + "/" + disk->File), "the disk image");
  EXPECT_EQ(disk->Sha256, classroom::sha256Of("the disk image"));
  EXPECT_NE(r.package.index.machineFor("4.9", "qemu", "amd64"), nullptr);
  expectEveryNamedFileWhole(pkg);

  // Made again from the same download: the disk images pakke.json names stay.
  made = makeWith(source);
  ASSERT_FALSE(made.err) << made.err.message();
  expectEveryNamedFileWhole(pkg);

  // Podman 6.0.0 keeps no download: the rest is made, and what the package had stays.
  fs::remove_all(cache);
  made = makeWith(source);
  ASSERT_FALSE(made.err) << made.err.message();
  EXPECT_NE(
      std::find(lines_.begin(), lines_.end(),
                "Maskinens diskbilde er ikke med i pakken: Podman har ikke tatt vare på det."),
      lines_.end());
  r = classroom::readPackageAt(pkg);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.package.index.Machines.size(), 2u);
  expectEveryNamedFileWhole(pkg);
  for (const auto& e : fs::directory_iterator(pkg)) EXPECT_NE(e.path().extension(), ".partial");
}

// Podman downloaded a newer disk image of the same kind: the package names that one
// alone (two of one kind would make every Mac refuse the whole package), the earlier
// file goes, and the disk images of other kinds stay.
TEST_F(PackageMaker, ANewDiskImageOfTheSameKindReplacesTheEarlierOne) {
  const std::string cache = dir_ / "machine/applehv/cache";
  const classroom::machineImageSource source{
      .kind = {"5.8", "applehv", "amd64"}, .cacheDirs = {cache}, .suffix = ".raw.zst"};
  const classroom::machineImageSource qemu{
      .kind = {"4.9", "qemu", "amd64"}, .cacheDirs = {cache}, .suffix = ".qcow2.xz"};
  auto makeFrom = [&](const classroom::machineImageSource& s, const std::string& download,
                      const std::string& content) {
    fs::remove_all(cache);
    fs::create_directories(cache);
    testsupport::writeFile(cache + "/" + download + s.suffix, content);
    return classroom::makePackage(stick_, "docker.io/ollama/ollama", "amd64",
                                  {.say = [](std::string_view) {}}, &s);
  };
  const std::string pkg = stick_ + "/Fjelltavlaren-pakke";
  ASSERT_FALSE(makeFrom(qemu, "fedora-coreos-39-qemu.x86_64", "the qemu disk").err);
  ASSERT_FALSE(makeFrom(source, std::string(64, 'a'), "the first disk image").err);
  classroom::readPackage r = classroom::readPackageAt(pkg);
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_NE(r.package.index.machineFor("5.8", "applehv", "amd64"), nullptr);
  const std::string first = r.package.index.machineFor("5.8", "applehv", "amd64")->File;

  classroom::madePackage made = makeFrom(source, std::string(64, 'b'), "a newer disk image");
  ASSERT_FALSE(made.err) << made.err.message();
  r = classroom::readPackageAt(pkg);
  ASSERT_FALSE(r.err) << r.err.message();
  size_t ofThisKind = 0;
  for (const classroom::packageMachine& m : r.package.index.Machines)
    ofThisKind += m.Podman == "5.8" && m.Disk == "applehv" && m.Arch == "amd64";
  EXPECT_EQ(ofThisKind, 1u);
  const classroom::packageMachine* disk = r.package.index.machineFor("5.8", "applehv", "amd64");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->Sha256, classroom::sha256Of("a newer disk image"));
  EXPECT_NE(r.package.index.machineFor("4.9", "qemu", "amd64"), nullptr);
  EXPECT_EQ(r.package.index.Machines.size(), 2u);
  EXPECT_FALSE(fs::exists(pkg + "/" + first));
  expectEveryNamedFileWhole(pkg);
}

TEST_F(PackageMaker, AFolderThatIsNotThereIsNotMade) {
  classroom::madePackage made = classroom::makePackage(dir_ / "BORTE", "docker.io/ollama/ollama",
                                                       "amd64", {.say = [](std::string_view) {}});
  ASSERT_TRUE(made.err);
  EXPECT_NE(made.err.message().find("finnes ikke"), std::string::npos) << made.err.message();
  EXPECT_FALSE(fs::exists(dir_ / "BORTE"));
}

TEST(Gigabytes, OneDecimalWithADecimalComma) {
  EXPECT_EQ(classroom::gigabytes(5'419'400'000), "5,4 GB");
  EXPECT_EQ(classroom::gigabytes(0), "0,0 GB");
  EXPECT_EQ(classroom::gigabytes(2'019'393'189), "2,0 GB");
}

}  // namespace
