// Making a package from a container that has the model, with the podman stand-in.
#include "classroom/package_maker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "classroom/file_check.hpp"
#include "classroom/package_folder.hpp"
#include "classroom/package_index.hpp"
#include "classroom/sha256.hpp"
#include "testing/support/mac_tools_test.hpp"

namespace {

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
    testsupport::writeFile(dir_ / "podman.json", R"({"sleep": {"save": 0.7}})");
    ASSERT_EQ(std::system(fmt::format("{} -c 'import sys; sys.path.insert(0, \"{}\"); import "
                                      "fake_ollama; fake_ollama.write_model_files(\"{}\")'",
                                      testsupport::python(), testsupport::testingDir(),
                                      dir_ / "podman-volumes/ollama_storage/models")
                              .c_str()),
              0);
    fs::create_directories(stick_);
  }

  classroom::madePackage make() {
    return classroom::makePackage(stick_, "docker.io/ollama/ollama", "amd64",
                                  {.say = [this](std::string_view l) { lines_.emplace_back(l); },
                                   .progressEvery = std::chrono::milliseconds(200)});
  }

  std::string stick_ = dir_ / "MINNEPINNE";
  std::vector<std::string> lines_;
  ScopedEnv state_{"FAKE_PODMAN_STATE", dir_ / "state.json"};
  ScopedEnv scenario_{"FAKE_PODMAN_SCENARIO", dir_ / "podman.json"};
};

TEST_F(PackageMaker, WritesTheFilesAndPakkeJsonWithTheirSumsAndSaysEachStep) {
  classroom::madePackage made = make();
  ASSERT_FALSE(made.err) << made.err.message();
  const std::string pkg = stick_ + "/Fjelltavlaren-pakke";
  EXPECT_EQ(made.dir, pkg);
  classroom::readPackage r = classroom::readPackageAt(pkg);
  ASSERT_FALSE(r.err) << r.err.message();
  const classroom::packageImage* image = r.package.index.imageFor("amd64");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->Sha256, classroom::sha256Of(testsupport::readFile(pkg + "/ollama-amd64.tar")));
  ASSERT_TRUE(r.package.index.Model);
  EXPECT_EQ(r.package.index.Model->Sha256,
            classroom::sha256Of(testsupport::readFile(pkg + "/llama3.2.tar")));
  EXPECT_EQ(made.bytes, image->Bytes + r.package.index.Model->Bytes);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(pkg)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"llama3.2.tar", "ollama-amd64.tar", "pakke.json"}));

  ASSERT_GE(lines_.size(), 6u);
  EXPECT_EQ(lines_[0], "Lager klassepakken i " + pkg + " …");
  EXPECT_EQ(lines_[1], "Lagrer Ollama (amd64) …");
  // The save takes 0.7 s here: a progress line every 0.2 s of it, no more.
  size_t progress = 0;
  for (const std::string& l : lines_) {
    if (l.rfind("  ", 0) == 0) ++progress;
  }
  EXPECT_GE(progress, 2u);
  EXPECT_LE(progress, 5u);
  EXPECT_EQ(lines_.back(), "Skriver pakke.json …");
}

TEST_F(PackageMaker, AFailureLeavesNoPartialFileAndTheEarlierPakkeJsonAsItWas) {
  ASSERT_FALSE(make().err);
  const std::string pkg = stick_ + "/Fjelltavlaren-pakke";
  const std::string before = testsupport::readFile(pkg + "/pakke.json");
  // The container stops answering once the image is saved.
  testsupport::writeFile(
      dir_ / "podman.json",
      R"({"fail": {"exec": {"rc": 125, "stderr": "Error: can only create exec sessions on running containers: container state improper\n"}}})");
  classroom::madePackage again = make();
  ASSERT_TRUE(again.err);
  EXPECT_NE(again.err.message().find("container state improper"), std::string::npos)
      << again.err.message();
  EXPECT_EQ(testsupport::readFile(pkg + "/pakke.json"), before);
  for (const auto& e : fs::directory_iterator(pkg)) {
    EXPECT_NE(e.path().extension(), ".partial") << e.path();
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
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
  EXPECT_EQ(disk->File, "maskin-5.8-applehv-amd64.raw.zst");
  EXPECT_EQ(testsupport::readFile(pkg + "/" + disk->File), "the disk image");
  EXPECT_EQ(disk->Sha256, classroom::sha256Of("the disk image"));
  EXPECT_NE(r.package.index.machineFor("4.9", "qemu", "amd64"), nullptr);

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
  for (const auto& e : fs::directory_iterator(pkg)) EXPECT_NE(e.path().extension(), ".partial");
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
