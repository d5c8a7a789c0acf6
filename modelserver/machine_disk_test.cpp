// A first start from a classroom package with the machine's disk image: `machine init`
// gets a private copy of it, checked in the read that made it, with the flag of the
// Podman installed; a package that cannot serve leaves no copy, and init downloads.
#include "modelserver/machine_disk.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.hpp"
#include "bridge/termination_signals.hpp"
#include "classroom/package_index.hpp"
#include "classroom/sha256.hpp"
#include "modelserver/provisioning.hpp"
#include "testing/support/mac_tools_test.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
namespace fs = std::filesystem;

struct podmanCase {
  const char* version;  // the stand-in's setting, and the disk's major.minor
  const char* mac;      // FJT_TEST_MACOS of a Mac it runs on
  const char* disk;
  const char* arch;
  const char* flag;
};
const podmanCase k49{"4.9", "12.7,x86_64", "qemu", "amd64", "--image-path"};
const podmanCase k58{"5.8", "14.5,x86_64", "applehv", "amd64", "--image"};
const podmanCase k61{"6.1", "15.1,arm64", "applehv", "arm64", "--image"};

class MachineDiskFromPackage : public testsupport::macToolsTest {
 protected:
  void SetUp() override {
    macToolsTest::SetUp();
    fs::create_directories(pkg_);
    fs::create_directories(home_);
    answers("Fortsett\n");
  }

  // The stand-in as `p`, on a Mac it runs on; the machine start stops the road after init.
  void use(const podmanCase& p, const std::string& extra = "") {
    mac_.emplace("FJT_TEST_MACOS", p.mac);
    testsupport::writeFile(
        dir_ / "podman.json",
        fmt::format(R"({{"version": "{}", "fail": {{"machine start": {{"rc": 125, "stderr": )"
                    R"("Error: stopped by the test\n"}}}}{}}})",
                    p.version, extra));
    testsupport::writeFile(dir_ / "state.json", "{}");
  }
  // The disk image in the package, and pakke.json naming it as `kind` (altered by `spoil`).
  void package(const classroom::packageMachine& entry, const std::string& bytes) {
    testsupport::writeFile(pkg_ + "/" + entry.File, bytes);
    classroom::packageIndex index;
    index.Format = 1;
    index.Machines.push_back(entry);
    testsupport::writeFile(pkg_ + "/pakke.json", classroom::encodePackageIndex(index));
  }
  classroom::packageMachine entryFor(const podmanCase& p, const std::string& bytes) {
    return {.Podman = p.version,
            .Disk = p.disk,
            .Arch = p.arch,
            .File = fmt::format("maskin-{}-{}-{}.raw.zst", p.version, p.disk, p.arch),
            .Bytes = static_cast<int64_t>(bytes.size()),
            .Sha256 = classroom::sha256Of(bytes)};
  }
  // `placedByIt`: the package lies where IT puts one (root's, closed to others).
  base::error firstStart(bool placedByIt = false) {
    classroom::packageSearch search({pkg_}, placedByIt);
    modelserver::ollamaClient server("http://127.0.0.1:1");
    return modelserver::startOllamaInPodman(server, {.probePause = 10ms}, &search);
  }
  std::vector<std::string> initCall() {
    for (const auto& c : calls()) {
      std::vector<std::string> argv = c["argv"];
      if (c["tool"] == "podman" && argv.size() > 1 && argv[0] == "machine" && argv[1] == "init")
        return argv;
    }
    return {};
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c["tool"] == "osascript" && c["argv"].size() == 3) out.push_back(c["argv"][2]);
    }
    return out;
  }
  nlohmann::json podmanState() {
    return nlohmann::json::parse(testsupport::readFile(dir_ / "state.json"));
  }
  std::string privateDir() const { return home_ + "/Library/Caches/Fjelltavlaren"; }
  // What is left in the private folder after the start.
  std::vector<std::string> leftInPrivateDir() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(privateDir(), ec)) out.push_back(e.path());
    return out;
  }

  std::string pkg_ = dir_ / "stick/Fjelltavlaren-pakke";
  std::string home_ = dir_ / "home";
  ScopedEnv homeEnv_{"HOME", home_};
  ScopedEnv state_{"FAKE_PODMAN_STATE", dir_ / "state.json"};
  ScopedEnv scenario_{"FAKE_PODMAN_SCENARIO", dir_ / "podman.json"};
  std::optional<ScopedEnv> mac_;
};

const std::string kDisk(200'000, 'd');

TEST_F(MachineDiskFromPackage, InitGetsAPrivateCopyWithTheFlagOfItsPodman) {
  for (const podmanCase& p : {k49, k58, k61}) {
    SCOPED_TRACE(p.version);
    testsupport::writeFile(dir_ / "record", "");
    use(p);
    const classroom::packageMachine entry = entryFor(p, kDisk);
    package(entry, kDisk);
    base::error err = firstStart(true);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("stopped by the test"), std::string::npos) << err.message();
    const std::string copy = privateDir() + "/" + entry.File;
    EXPECT_EQ(initCall(),
              (std::vector<std::string>{"machine", "init", "--memory", "4096", p.flag, copy}));
    nlohmann::json st = podmanState();
    // The machine was made from the bytes pakke.json names, and nothing was downloaded.
    ASSERT_EQ(st["machine_images"].size(), 1u) << st.dump();
    EXPECT_EQ(st["machine_images"][0]["path"], copy);
    EXPECT_EQ(st["machine_images"][0]["sha256"], entry.Sha256);
    EXPECT_FALSE(st.contains("downloads")) << st.dump();
    EXPECT_EQ(leftInPrivateDir(), std::vector<std::string>{});  // gone once init ended
    struct stat folder {};
    ASSERT_EQ(::stat(privateDir().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    std::vector<std::string> said = notices();
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[0], "Henter maskinens diskbilde fra klassepakken …");
    EXPECT_EQ(said[1], "Oppretter Podman-maskinen. Dette tar noen minutter …");
  }
}

// The stick's file changed by one byte after the check, as a swapped file would: init
// reads the private copy, which holds what was checked.
TEST_F(MachineDiskFromPackage, AFileChangedOnTheStickAfterTheCheckIsNotWhatInitGets) {
  const classroom::packageMachine entry = entryFor(k58, kDisk);
  use(k58, fmt::format(R"(, "change_after_check": "{}/{}")", pkg_, entry.File));
  package(entry, kDisk);
  ASSERT_TRUE(firstStart(true));
  EXPECT_NE(classroom::sha256Of(testsupport::readFile(pkg_ + "/" + entry.File)), entry.Sha256);
  nlohmann::json st = podmanState();
  ASSERT_EQ(st["machine_images"].size(), 1u) << st.dump();
  EXPECT_EQ(st["machine_images"][0]["sha256"], entry.Sha256);
  EXPECT_EQ(st["machine_images"][0]["bytes"], kDisk.size());
}

// Every way the package cannot serve, though IT placed it (so that its disk is copied
// at all): said in the log, no copy left, and init as without a package, downloading.
TEST_F(MachineDiskFromPackage, APackageThatCannotServeLeavesNoCopyAndInitDownloads) {
  struct spoilCase {
    const char* name;
    std::function<void(classroom::packageMachine&, std::string&)> spoil;
    std::string why;
  };
  const std::string file = "maskin-5.8-applehv-amd64.raw.zst";
  const spoilCase cases[] = {
      {"a mismatch", [](auto&, std::string& bytes) { bytes[100] ^= 1; },
       "«" + file + "» har et annet innhold enn pakke.json sier (SHA-256 stemmer ikke)"},
      {"a short file", [](auto&, std::string& bytes) { bytes.resize(bytes.size() - 1); },
       "«" + file + "» er 199999 byte, men pakke.json sier 200000"},
      {"another Podman's disk", [](classroom::packageMachine& e, auto&) { e.Podman = "5.7"; },
       "pakken har ikke diskbildet for Podman 5.8 (applehv, amd64)"},
      {"another processor's disk", [](classroom::packageMachine& e, auto&) { e.Arch = "arm64"; },
       "pakken har ikke diskbildet for Podman 5.8 (applehv, amd64)"},
  };
  for (const spoilCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeFile(dir_ / "record", "");
    testsupport::writeFile(dir_ / "log", "");
    use(k58);
    classroom::packageMachine entry = entryFor(k58, kDisk);
    std::string bytes = kDisk;
    c.spoil(entry, bytes);
    entry.Bytes = static_cast<int64_t>(kDisk.size());  // pakke.json describes the good file
    classroom::packageIndex index;
    index.Format = 1;
    index.Machines.push_back(entry);
    testsupport::writeFile(pkg_ + "/" + entry.File, bytes);
    testsupport::writeFile(pkg_ + "/pakke.json", classroom::encodePackageIndex(index));
    ASSERT_TRUE(firstStart(true));
    EXPECT_EQ(initCall(), (std::vector<std::string>{"machine", "init", "--memory", "4096"}));
    EXPECT_EQ(podmanState()["downloads"]["machine_image"], 1);
    EXPECT_NE(log().find("Klassepakken ble ikke brukt for maskinen: " + c.why), std::string::npos)
        << log();
    EXPECT_EQ(leftInPrivateDir(), std::vector<std::string>{});
  }
}

// A disk image nobody vouches for: a package beside the app or on a stick, without the
// registry's digest (made before it was recorded, or 4.9's), whoever owns its files, or in
// IT's place but open to others. The copy goes, and init downloads.
TEST_F(MachineDiskFromPackage, ADiskNobodyVouchesForIsNotUsed) {
  struct vouchCase {
    const char* name;
    podmanCase podman;
    bool placedByIt;
    mode_t fileMode;
    std::string why;
  };
  const vouchCase cases[] = {
      {"a stick, 5.8", k58, false, 0644,
       "pakken oppgir ikke diskbildets manifest i Podmans register, og den ligger ikke i en "
       "mappe som bare IT kan endre"},
      {"a stick, 4.9", k49, false, 0644,
       "pakken oppgir ikke navnet Fedora CoreOS ga diskbildet, og den ligger ikke i en mappe som "
       "bare IT kan endre"},
      {"IT's place, a disk the group may change", k58, true, 0664,
       "pakken oppgir ikke diskbildets manifest i Podmans register, og den ligger ikke i en "
       "mappe som bare IT kan endre"},
  };
  for (const vouchCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::writeFile(dir_ / "record", "");
    testsupport::writeFile(dir_ / "log", "");
    use(c.podman);
    const classroom::packageMachine entry = entryFor(c.podman, kDisk);
    package(entry, kDisk);
    ASSERT_EQ(::chmod((pkg_ + "/" + entry.File).c_str(), c.fileMode), 0);
    ASSERT_TRUE(firstStart(c.placedByIt));
    EXPECT_EQ(initCall(), (std::vector<std::string>{"machine", "init", "--memory", "4096"}));
    EXPECT_EQ(podmanState()["downloads"]["machine_image"], 1);
    EXPECT_NE(log().find("Maskinens diskbilde i klassepakken ble ikke brukt: " + c.why),
              std::string::npos)
        << log();
    EXPECT_EQ(leftInPrivateDir(), std::vector<std::string>{});
    // Refused before a byte was copied: no private folder was needed.
    EXPECT_FALSE(fs::exists(privateDir()));
  }
}

// A folder of the launcher's that someone made a link, or opened to others: the link is
// refused (the copy could land where another can swap it), the folder closed again.
TEST_F(MachineDiskFromPackage, ThePrivateFolderIsNeverALinkAndOnlyThisUsersOwn) {
  const classroom::packageMachine entry = entryFor(k58, kDisk);
  package(entry, kDisk);
  classroom::packageSearch search({pkg_});
  const classroom::classroomPackage* found = search.get();
  ASSERT_NE(found, nullptr);
  const classroom::machineImageKind kind{"5.8", "applehv", "amd64"};
  const classroom::diskVouch noObjection = [](const classroom::packageMachine&, bool) {
    return base::error{};
  };

  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(home_ + "/Library/Caches");
  fs::create_directory_symlink(dir_ / "elsewhere", privateDir());
  classroom::machineImageCopy linked =
      classroom::copyMachineImage(*found, kind, privateDir(), noObjection);
  EXPECT_TRUE(linked.err);
  EXPECT_FALSE(linked.image);
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  fs::remove(privateDir());

  fs::create_directory(privateDir());
  fs::permissions(privateDir(), fs::perms::all);
  classroom::machineImageCopy copy =
      classroom::copyMachineImage(*found, kind, privateDir(), noObjection);
  ASSERT_FALSE(copy.err) << copy.err.message();
  struct stat st {};
  ASSERT_EQ(::stat(privateDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(copy.image->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testsupport::readFile(copy.image->path()), kDisk);
  const std::string path = copy.image->path();
  copy.image.reset();
  EXPECT_FALSE(fs::exists(path));

  // Ended by a signal while init reads it: the signal thread's cleanups remove the copy.
  classroom::machineImageCopy again =
      classroom::copyMachineImage(*found, kind, privateDir(), noObjection);
  ASSERT_FALSE(again.err) << again.err.message();
  ASSERT_TRUE(fs::exists(again.image->path()));
  bridge::runSignalCleanups();
  EXPECT_FALSE(fs::exists(again.image->path()));
}

}  // namespace
