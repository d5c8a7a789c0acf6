// The maker's side of the machine's disk image: the download Podman kept, never its
// working disk, and the entry pakke.json gets for it.
#include "classroom/machine_image.hpp"

#include <fcntl.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "classroom/package_index.hpp"
#include "classroom/sha256.hpp"
#include "runtime/run_log.hpp"
#include "testing/support/leaping_clock.hpp"
#include "testing/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A new file to copy into, as the maker makes one.
base::UniqueFd newFile(const std::string& path) {
  return base::UniqueFd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
}

void setAge(const std::string& path, int secondsAgo) {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  struct timeval times[2] = {{now.tv_sec - secondsAgo, 0}, {now.tv_sec - secondsAgo, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST(MachineImageMaker, TakesTheNewestDownloadAndNeverTheWorkingDisk) {
  testsupport::TempDir dir;
  const std::string applehv = dir / "machine/applehv";
  const std::string libkrun = dir / "machine/libkrun";
  fs::create_directories(applehv + "/cache");
  fs::create_directories(libkrun + "/cache");
  testsupport::writeFile(applehv + "/cache/" + std::string(64, 'a') + ".raw.zst", "older disk");
  setAge(applehv + "/cache/" + std::string(64, 'a') + ".raw.zst", 3600);
  testsupport::writeFile(applehv + "/cache/" + std::string(64, 'b') + ".raw.zst", "newer disk");
  // Not downloads: the machine's own disk beside the cache, and what merely looks like one.
  testsupport::writeFile(applehv + "/podman-machine-default-arm64.raw", std::string(4096, 'w'));
  testsupport::writeFile(applehv + "/cache/notes.txt", "x");
  fs::create_symlink("/etc/passwd", applehv + "/cache/" + std::string(64, 'c') + ".raw.zst");
  testsupport::writeFile(libkrun + "/cache/" + std::string(64, 'd') + ".raw.zst", "libkrun's");

  const classroom::machineImageSource source{.kind = {"5.8", "applehv", "arm64"},
                                             .cacheDirs = {applehv + "/cache", libkrun + "/cache"},
                                             .suffix = ".raw.zst"};
  const std::string file = classroom::machineImageFileName(source.kind, source.suffix);
  EXPECT_EQ(file, "maskin-5.8-applehv-arm64.raw.zst");
  base::UniqueFd to = newFile(dir / "disk.partial");
  classroom::savedMachineImage saved =
      classroom::saveMachineImage(to.get(), "disk.partial", file, source);
  ASSERT_FALSE(saved.err) << saved.err.message();
  ASSERT_TRUE(saved.found);
  EXPECT_EQ(testsupport::readFile(dir / "disk.partial"), "newer disk");
  EXPECT_EQ(saved.entry.File, file);
  EXPECT_EQ(saved.entry.Podman, "5.8");
  EXPECT_EQ(saved.entry.Disk, "applehv");
  EXPECT_EQ(saved.entry.Arch, "arm64");
  EXPECT_EQ(saved.entry.Bytes, 10);
  EXPECT_EQ(saved.entry.Sha256, classroom::sha256Of("newer disk"));
  // Podman named its download after the disk artifact's manifest: the registry's digest.
  EXPECT_EQ(saved.entry.Manifest, "sha256:" + std::string(64, 'b'));

  // The machine's provider first: a libkrun machine's own download wins.
  const classroom::machineImageSource libkrunFirst{
      .kind = source.kind,
      .cacheDirs = {libkrun + "/cache", applehv + "/cache"},
      .suffix = ".raw.zst"};
  to = newFile(dir / "disk.partial");
  saved = classroom::saveMachineImage(to.get(), "disk.partial", file, libkrunFirst);
  ASSERT_FALSE(saved.err);
  EXPECT_EQ(testsupport::readFile(dir / "disk.partial"), "libkrun's");
}

// 4.9's download keeps the name Fedora CoreOS gave it; the entry records that name, by
// which the build's metadata vouches for the file, and only a name exactly of that form.
TEST(MachineImageMaker, FourNinesEntryRecordsTheUpstreamNameOfItsDownload) {
  for (const char* name : {"fedora-coreos-39.20240210.2.0-qemu.x86_64.qcow2.xz",
                           "fedora-coreos-39.20240210.2-qemu.x86_64.qcow2.xz"}) {
    SCOPED_TRACE(name);
    testsupport::TempDir dir;
    fs::create_directories(dir / "qemu/cache");
    testsupport::writeFile(dir / ("qemu/cache/" + std::string(name)), "qemu disk");
    const classroom::machineImageSource source{
        .kind = {"4.9", "qemu", "amd64"}, .cacheDirs = {dir / "qemu/cache"}, .suffix = ".qcow2.xz"};
    base::UniqueFd to = newFile(dir / "p");
    classroom::savedMachineImage saved =
        classroom::saveMachineImage(to.get(), "p", "maskin-4.9-qemu-amd64.qcow2.xz", source);
    ASSERT_FALSE(saved.err) << saved.err.message();
    ASSERT_TRUE(saved.found);
    EXPECT_EQ(saved.entry.File, "maskin-4.9-qemu-amd64.qcow2.xz");
    EXPECT_EQ(saved.entry.Manifest, "");
    EXPECT_EQ(saved.entry.Upstream,
              std::string(name).find(".2.0-") != std::string::npos ? name : "");
  }
}

TEST(MachineImageMaker, ACacheWithoutADownloadIsSaidAsSuch) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "qemu/cache");
  testsupport::writeFile(dir / "qemu/cache/fedora.raw.zst", "not 4.9's kind");
  const classroom::machineImageSource source{.kind = {"4.9", "qemu", "amd64"},
                                             .cacheDirs = {dir / "qemu/cache", dir / "missing"},
                                             .suffix = ".qcow2.xz"};
  base::UniqueFd to = newFile(dir / "p");
  classroom::savedMachineImage saved = classroom::saveMachineImage(to.get(), "p", "f", source);
  EXPECT_FALSE(saved.err);
  EXPECT_FALSE(saved.found);
  EXPECT_EQ(testsupport::readFile(dir / "p"), "");
}

TEST(MachineImageIndex, MachinesAreReadBackAndOnePerKind) {
  classroom::packageIndex index;
  index.Format = 1;
  index.Machines.push_back({.Podman = "5.8",
                            .Disk = "applehv",
                            .Arch = "arm64",
                            .File = "maskin-5.8-applehv-arm64.raw.zst",
                            .Bytes = 9,
                            .Sha256 = std::string(64, 'e'),
                            .Manifest = "sha256:" + std::string(64, '9')});
  index.Machines.push_back({.Podman = "4.9",
                            .Disk = "qemu",
                            .Arch = "amd64",
                            .File = "maskin-4.9-qemu-amd64.qcow2.xz",
                            .Bytes = 8,
                            .Sha256 = std::string(64, 'f'),
                            .Upstream = "fedora-coreos-39.20240210.2.0-qemu.x86_64.qcow2.xz"});
  const std::string text = classroom::encodePackageIndex(index);
  classroom::decodedIndex back = classroom::decodePackageIndex(text);
  ASSERT_FALSE(back.err) << back.err.message();
  ASSERT_EQ(back.index.Machines.size(), 2u);
  const classroom::packageMachine* m = back.index.machineFor("4.9", "qemu", "amd64");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->File, "maskin-4.9-qemu-amd64.qcow2.xz");
  EXPECT_EQ(back.index.machineFor("4.9", "qemu", "arm64"), nullptr);
  EXPECT_EQ(m->Manifest, "");  // 4.9's has none
  EXPECT_EQ(m->Upstream, "fedora-coreos-39.20240210.2.0-qemu.x86_64.qcow2.xz");
  EXPECT_EQ(back.index.machineFor("5.8", "applehv", "arm64")->Upstream, "");
  EXPECT_EQ(back.index.machineFor("5.8", "applehv", "arm64")->Manifest,
            "sha256:" + std::string(64, '9'));
  EXPECT_EQ(back.index.machineFor("5.8", "qemu", "arm64"), nullptr);

  struct badCase {
    const char* name;
    std::string machines;
    const char* says;
  };
  const std::string sum(64, 'a');
  auto entry = [&](const std::string& podman, const std::string& file) {
    return R"({"podman": ")" + podman + R"(", "disk": "applehv", "arch": "arm64", "file": ")" +
           file + R"(", "bytes": 3, "sha256": ")" + sum + R"("})";
  };
  const badCase bad[] = {
      {"two of one kind", "[" + entry("5.8", "a") + "," + entry("5.8", "b") + "]",
       "to diskbilder for Podman 5.8 (applehv, arm64)"},
      {"a file outside", "[" + entry("5.8", "../disk") + "]", "../disk"},
      {"no podman", "[" + entry("", "a") + "]", "mangler «podman»"},
      {"not a list", R"({"podman": "5.8"})", "«machines» er ikke en liste"},
      {"a manifest that is no digest",
       "[" + entry("5.8", "a").substr(0, entry("5.8", "a").size() - 1) +
           R"(, "manifest": "latest"})" + "]",
       "«manifest» i et diskbilde har feil type"},
  };
  for (const badCase& c : bad) {
    classroom::decodedIndex d =
        classroom::decodePackageIndex(R"({"format": 1, "machines": )" + c.machines + "}");
    ASSERT_TRUE(d.err) << c.name;
    EXPECT_NE(d.err.message().find(c.says), std::string::npos) << c.name << ": " << d.err.message();
  }
  // A disk type a newer maker may write is kept and never matches: the rest still serves.
  classroom::decodedIndex newer = classroom::decodePackageIndex(
      R"({"format": 1, "machines": [{"podman": "7.0", "disk": "krun2", "arch": "arm64",
          "file": "m", "bytes": 3, "sha256": ")" +
      sum + R"("}]})");
  ASSERT_FALSE(newer.err) << newer.err.message();
  EXPECT_EQ(newer.index.machineFor("7.0", "applehv", "arm64"), nullptr);
}

// The private copy is read with every package read's bounds, on the runner's clock: a
// share that gives no byte for two minutes ends it with the package's own words; one
// that answers within them gets the signs of life meanwhile and the whole disk.
TEST(MachineImageCopy, AShareThatStopsAnsweringEndsTheCopyAndASlowOneShowsSignsOfLife) {
  testsupport::TempDir dir;
  ASSERT_TRUE(runtime::openRunLog(dir / "log"));
  const std::string disk = std::string(3000, 'd') + std::string(3000, 'e');
  const std::string sum = classroom::sha256Of(disk);
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers after 1 min 40 s" : "never answers");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    const std::string copyPath = dir / (answers ? "slow.raw.zst" : "silent.raw.zst");
    base::UniqueFd copy = newFile(copyPath);
    ASSERT_TRUE(copy);
    ASSERT_EQ(::write(writeEnd.get(), disk.data(), 3000), 3000);
    testsupport::leapingClock clock;
    const auto start = clock.now();
    std::atomic<bool> ended{false};
    std::thread share([&] {
      if (answers) {
        // However the reads fall, none can be two minutes old before the clock is at
        // 1 min 40 s; once it is there, the rest arrives.
        clock.leapUpTo(100s);
        while (clock.now() - start < 99s) std::this_thread::sleep_for(1ms);
        (void)!::write(writeEnd.get(), disk.data() + 3000, 3000);
        return;
      }
      while (!ended) {
        clock.leapUpTo(10s);
        std::this_thread::sleep_for(1ms);
      }
    });
    int ticks = 0;
    base::error e = classroom::copyFromPackage(std::move(readEnd), copy.get(), "maskin.raw.zst",
                                               static_cast<int64_t>(disk.size()), sum,
                                               {.interval = 30s, .onTick = [&](auto) { ++ticks; }});
    ended = true;
    share.join();
    if (answers) {
      EXPECT_FALSE(e) << e.message();
      EXPECT_EQ(testsupport::readFile(copyPath), disk);
      EXPECT_EQ(ticks, 3);  // at 30, 60 and 90 s of the wait
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), "klassepakken svarte ikke på 2 minutter");
    }
    writeEnd.reset();  // the read left waiting gets its end, and lets go of the stream
  }
  runtime::closeRunLog();
}

}  // namespace
