// The Podman road with a classroom package: the image and the model come from it, and a
// package that cannot serve leaves nothing behind and the download is used instead.
#include "modelserver/package_road.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/text.hpp"
#include "classroom/package_index.hpp"
#include "classroom/sha256.hpp"
#include "classroom/staging_folder.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/provisioning.hpp"
#include "runtime/paths.hpp"
#include "testing/support/mac_tools_test.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedEnv;
namespace fs = std::filesystem;

const std::string kManifest = "models/manifests/registry.ollama.ai/library/llama3.2/latest";

std::string sumOfFile(const std::string& path) {
  return classroom::sha256Of(testsupport::readFile(path));
}

class PackageRoad : public testsupport::macToolsTest {
 protected:
  void SetUp() override {
    macToolsTest::SetUp();
    testsupport::makeSupportDir();
    testsupport::writeFile(dir_ / "ollama.json", R"({"pull": {"fixture": "success"}})");
    podmanScenario("");
    testsupport::writeFile(dir_ / "state.json", R"({"machines": [{"Name": "podman-machine-default",
        "Running": true}], "volumes": ["ollama_storage"], "images": ["docker.io/ollama/ollama"]})");
    fs::create_directories(pkg_);
    // The image as another Mac saved it, then gone from this one.
    ASSERT_FALSE(bridge::runQuiet(30s, "podman",
                                  {"save", "--format", "oci-archive", "-o",
                                   pkg_ + "/ollama-amd64.tar", "docker.io/ollama/ollama"})
                     .err);
    testsupport::writeFile(dir_ / "state.json", R"({"machines": [{"Name": "podman-machine-default",
        "Running": true}], "volumes": ["ollama_storage"], "images": []})");
    // The model as a pull leaves it, archived as the package's maker archives it.
    std::string src = dir_ / "source";
    ASSERT_EQ(std::system(fmt::format("{} -c 'import sys; sys.path.insert(0, \"{}\"); import "
                                      "fake_ollama; fake_ollama.write_model_files(\"{}/models\")'",
                                      testsupport::python(), testsupport::testingDir(), src)
                              .c_str()),
              0);
    std::string entries = kManifest;
    for (const auto& e : fs::directory_iterator(src + "/models/blobs")) {
      entries += " models/blobs/" + e.path().filename().string();
    }
    tar(src, entries);
  }
  void TearDown() override {
    (void)bridge::runQuiet(20s, "podman", {"stop", "ollama"});
    macToolsTest::TearDown();
  }

  // A fresh Mac for the next case: its volume, its records and its log.
  void freshMac() {
    TearDown();
    fs::remove_all(volume());
    fs::remove(dir_ / "record");
    fs::remove(dir_ / "log");
    fs::remove(dir_ / "cp-entries.txt");
    SetUp();
  }
  void podmanScenario(const std::string& extra) {
    testsupport::writeFile(
        dir_ / "podman.json",
        fmt::format(R"({{"ollama": {{"port": {}, "scenario": "{}", "lifetime": 120}}{}}})", port_,
                    dir_ / "ollama.json", extra));
  }
  void tar(const std::string& from, const std::string& entries) {
    ASSERT_EQ(std::system(
                  fmt::format("tar -C '{}' -cf '{}/llama3.2.tar' {}", from, pkg_, entries).c_str()),
              0);
  }
  // pakke.json for the files as they are now, then `spoil` applied to the files.
  void writeIndex(const std::string& arch = "amd64", const std::string& ollama = "") {
    classroom::packageIndex index;
    index.Format = 1;
    for (const char* file : {"ollama-amd64.tar"}) {
      index.Images.push_back({.Reference = "docker.io/ollama/ollama",
                              .Arch = arch,
                              .Ollama = ollama,
                              .File = file,
                              .Bytes = static_cast<int64_t>(fs::file_size(pkg_ + "/" + file)),
                              .Sha256 = sumOfFile(pkg_ + "/" + file)});
    }
    index.Model = classroom::packageModel{
        .Name = "llama3.2",
        .File = "llama3.2.tar",
        .Bytes = static_cast<int64_t>(fs::file_size(pkg_ + "/llama3.2.tar")),
        .Sha256 = sumOfFile(pkg_ + "/llama3.2.tar")};
    testsupport::writeFile(pkg_ + "/pakke.json", classroom::encodePackageIndex(index));
  }

  // A first start's last part: the container made and the model ensured, with the package.
  base::error start() {
    classroom::packageSearch package({pkg_});
    modelserver::ollamaClient server("http://127.0.0.1:" + std::to_string(port_));
    if (base::error e = modelserver::startOllamaInPodman(server, {.probePause = 50ms}, &package))
      return e;
    return server.ensureModel(&package);
  }
  std::vector<std::string> podmanCalls() {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c["tool"] == "podman") out.push_back(base::join(c["argv"], " "));
    }
    return out;
  }
  bool called(const std::string& prefix) {
    for (const std::string& c : podmanCalls())
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& c : calls()) {
      if (c["tool"] == "osascript" && c["argv"].size() == 3) out.push_back(c["argv"][2]);
    }
    return out;
  }
  std::string volume() const { return dir_ / "podman-volumes/ollama_storage"; }

  int port_ = testsupport::freeLoopbackPort();
  std::string pkg_ = dir_ / "stick/Fjelltavlaren-pakke";
  ScopedEnv state_{"FAKE_PODMAN_STATE", dir_ / "state.json"};
  ScopedEnv scenario_{"FAKE_PODMAN_SCENARIO", dir_ / "podman.json"};
  // The launcher's own folder, where the record of a staging folder stands.
  ScopedEnv home_{"HOME", dir_ / "home"};
};

TEST_F(PackageRoad, ImageAndModelComeFromThePackage) {
  writeIndex();
  ASSERT_FALSE(start());
  EXPECT_FALSE(called("pull")) << base::join(podmanCalls(), "\n");
  // Podman gets the image and the model on its standard input, from the launcher's one
  // read of each file, never by a path it would open again.
  const std::vector<std::string> podman = podmanCalls();
  EXPECT_EQ(std::count(podman.begin(), podman.end(), "load"), 1) << base::join(podman, "\n");
  EXPECT_FALSE(called("load -i"));
  EXPECT_FALSE(called("rmi"));
  // The model into the container's own tar, each file hashed there as it is written.
  EXPECT_TRUE(called("exec -i -w /root/.ollama/.fjelltavlaren-inn ollama tar -x -b 2048 -f - "));
  EXPECT_FALSE(called("cp"));
  EXPECT_FALSE(called("exec ollama sha256sum")) << "no second read of the model";
  EXPECT_FALSE(called("exec -w /root/.ollama/.fjelltavlaren-inn ollama sha256sum"));
  EXPECT_FALSE(fs::exists(runtime::stagingRecordPath()));
  // Every command run in the container is logged as every Podman command is: the
  // staging folder made afresh, the unpacking, the moves into models/, the staging
  // folder's removal.
  size_t inContainer = 0;
  for (const std::string& call : podmanCalls()) {
    if (call.rfind("exec ", 0) != 0) continue;
    ++inContainer;
    EXPECT_NE(log().find("$ podman " + call + "\n"), std::string::npos) << call << "\n" << log();
  }
  EXPECT_GE(inContainer, 4u) << base::join(podmanCalls(), "\n");
  std::vector<std::string> expected = {
      "Kontrollerer klassepakken …", "Henter Ollama fra klassepakken …",
      "Kontrollerer klassepakken …", "Henter språkmodellen fra klassepakken …"};
  EXPECT_EQ(notices(), expected);
  EXPECT_TRUE(fs::exists(volume() + "/" + kManifest));
  EXPECT_FALSE(fs::exists(volume() + "/.fjelltavlaren-inn"));
  EXPECT_EQ(log().find("Laster ned llama3.2"), std::string::npos) << log();
  EXPECT_NE(log().find("Klassepakke funnet: " + pkg_), std::string::npos) << log();
  EXPECT_NE(log().find("Språkmodellen llama3.2 er klar."), std::string::npos);
}

TEST_F(PackageRoad, APackageForTheOtherArchGivesTheModelButNotTheImage) {
  writeIndex("arm64");
  ASSERT_FALSE(start());
  EXPECT_TRUE(called("pull docker.io/ollama/ollama"));
  EXPECT_FALSE(called("load"));
  EXPECT_TRUE(fs::exists(volume() + "/" + kManifest));
  EXPECT_EQ(log().find("Laster ned llama3.2"), std::string::npos) << log();
}

// An image its maker recorded as older than the newest fix is never loaded; the model
// still comes from the package. Without a record, or with a current one, it is loaded.
TEST_F(PackageRoad, AnImageWithAKnownHoleIsDownloadedInstead) {
  const struct {
    const char* ollama;
    bool loaded;
  } cases[] = {{"0.5.7", false}, {"0.17.1-rc2", false}, {"0.17.1", true}, {"", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ollama);
    freshMac();
    writeIndex("amd64", c.ollama);
    ASSERT_FALSE(start());
    EXPECT_EQ(called("load"), c.loaded) << base::join(podmanCalls(), "\n");
    EXPECT_EQ(called("pull docker.io/ollama/ollama"), !c.loaded);
    const std::string refused = std::string("Klassepakken ble ikke brukt: Ollama ") + c.ollama +
                                " i pakken har kjente sikkerhetshull";
    EXPECT_EQ(log().find(refused) != std::string::npos, !c.loaded) << log();
    EXPECT_TRUE(fs::exists(volume() + "/" + kManifest));
  }
}

// Each way a package fails: the download is used instead, and the volume keeps no
// staging folder, no blob of the package and no manifest but the download's.
TEST_F(PackageRoad, APackageThatCannotServeLeavesNothingAndTheDownloadIsUsed) {
  const struct {
    const char* what;
    std::function<void()> spoil;
    std::optional<bool> copied;  // the copy of the model began (either: nullopt)
    bool imagePulled;            // the image's check failed
    const char* says;            // the reason logged
  } cases[] = {
      // The changed byte is in the image's first piece: podman has read most of it by the
      // time its sum shows, and the image is removed again before anything runs it.
      {"an image one byte changed, a model cut short",
       [this] {
         std::string image = testsupport::readFile(pkg_ + "/ollama-amd64.tar");
         image[1000] ^= 1;
         testsupport::writeFile(pkg_ + "/ollama-amd64.tar", image);
         std::string model = testsupport::readFile(pkg_ + "/llama3.2.tar");
         testsupport::writeFile(pkg_ + "/llama3.2.tar", model.substr(0, model.size() - 512));
       },
       false, true, "llama3.2.tar"},
      // Refused as it streams: the copy is ended at the key's header, perhaps before
      // podman has even begun.
      {"a model archive with the server's key",
       [this] {
         testsupport::writeFile(dir_ / "source/id_ed25519", "PRIVATE");
         tar(dir_ / "source", kManifest + " id_ed25519");
         writeIndex();
       },
       std::nullopt, false, "«id_ed25519» hører ikke til"},
      {"a stick pulled out during the copy",
       [this] { podmanScenario(R"(, "cp_cut_after": 3000)"); }, true, false,
       "klarte ikke å kopiere språkmodellen fra klassepakken"},
      // A copy that succeeds but spoils one blob on its way: the container's sum of what
      // it wrote refuses it.
      {"a copy that spoils a blob and says nothing",
       [this] { podmanScenario(R"(, "cp_spoil_blob": true)"); }, true, false,
       "ble ikke kopiert riktig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshMac();
    writeIndex();
    c.spoil();
    ASSERT_FALSE(start());
    EXPECT_EQ(called("pull docker.io/ollama/ollama"), c.imagePulled);
    EXPECT_EQ(called("rmi --ignore docker.io/ollama/ollama"), c.imagePulled);
    if (c.copied) {
      EXPECT_EQ(called("exec -i "), *c.copied) << base::join(podmanCalls(), "\n");
    }
    EXPECT_NE(log().find("Klassepakken kunne ikke brukes: "), std::string::npos) << log();
    EXPECT_NE(log().find(c.says), std::string::npos) << log();
    EXPECT_NE(log().find("Laster ned llama3.2"), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(volume() + "/.fjelltavlaren-inn"));
    EXPECT_FALSE(fs::exists(runtime::stagingRecordPath()));
    // Nothing but the model's own files ever reached the container.
    for (const std::string& entry :
         base::split(testsupport::readFile(dir_ / "cp-entries.txt"), '\n')) {
      EXPECT_TRUE(entry.empty() || entry == kManifest ||
                  entry.rfind("models/blobs/sha256-", 0) == 0)
          << entry;
    }
    // Only what the download wrote: the stand-in's pull writes the same files, so the
    // package left none of its own if the download's manifest is the only one.
    EXPECT_TRUE(fs::exists(volume() + "/" + kManifest));
  }
}

TEST_F(PackageRoad, AStartWithTheImageAndTheModelNeverLooksForAPackage) {
  testsupport::writeFile(pkg_ + "/pakke.json", "not JSON: a look would log it");
  testsupport::writeFile(dir_ / "state.json", R"({"machines": [{"Name": "podman-machine-default",
      "Running": true}], "volumes": ["ollama_storage"], "images": ["docker.io/ollama/ollama"]})");
  fs::create_directories(volume());
  fs::copy(dir_ / "source/models", volume() + "/models", fs::copy_options::recursive);
  ASSERT_FALSE(start());
  EXPECT_EQ(log().find("Klassepakke"), std::string::npos) << log();
  EXPECT_FALSE(called("load"));
  EXPECT_FALSE(called("pull"));
}

// A valid pakke.json whose own text holds a line break: however it reaches the log (the
// reference in a mismatch, a file name in an error, the command line that loads the
// file), it can never make a line that passes for the launcher's.
TEST_F(PackageRoad, APackagesTextCannotForgeALineOfTheLog) {
  const std::string forged = "\n12:00:00  FORGED: Språkmodellen llama3.2 er klar.";
  const struct {
    const char* what;
    std::string reference;
    std::string imageFile;
    bool imageThere;
    bool logged;  // whether the text reaches the log at all (escaped)
  } cases[] = {
      {"in the reference", "docker.io/ollama/ollama" + forged, "ollama-amd64.tar", true, true},
      {"in a file that is not there", "docker.io/ollama/ollama", "borte" + forged + ".tar", false,
       true},
      {"in the file loaded", "docker.io/ollama/ollama", "ollama" + forged + ".tar", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshMac();
    if (c.imageFile != "ollama-amd64.tar" && c.imageThere)
      fs::rename(pkg_ + "/ollama-amd64.tar", pkg_ + "/" + c.imageFile);
    classroom::packageIndex index;
    index.Format = 1;
    const std::string image = pkg_ + "/" + (c.imageThere ? c.imageFile : "ollama-amd64.tar");
    index.Images.push_back({.Reference = c.reference,
                            .Arch = "amd64",
                            .File = c.imageFile,
                            .Bytes = static_cast<int64_t>(fs::file_size(image)),
                            .Sha256 = sumOfFile(image)});
    // A model whose sum does not match: its error names the file too.
    index.Model = classroom::packageModel{
        .Name = "llama3.2",
        .File = "llama3.2.tar",
        .Bytes = static_cast<int64_t>(fs::file_size(pkg_ + "/llama3.2.tar")),
        .Sha256 = std::string(64, '0')};
    testsupport::writeFile(pkg_ + "/pakke.json", classroom::encodePackageIndex(index));
    (void)start();  // whether the image loads under that name is not the point
    const std::string text = log();
    if (c.logged) {
      EXPECT_NE(text.find("FORGED"), std::string::npos) << text;  // escaped
    }
    for (const std::string& line : base::split(text, '\n'))
      EXPECT_NE(line.rfind("12:00:00  FORGED", 0), 0u) << text;
  }
}

// A blob whose move into models/ fails: the manifest is moved only after every blob, so
// no manifest stands in models/ without its blobs (the server would list a model it
// cannot load), and the download is then used.
TEST_F(PackageRoad, ABlobThatCannotBeMovedLeavesNoManifestInModels) {
  writeIndex();
  // A folder in the way of one blob: `mv -f` cannot put a file over it.
  std::string blob;
  for (const auto& e : fs::directory_iterator(dir_ / "source/models/blobs")) {
    blob = e.path().filename().string();
  }
  fs::create_directories(volume() + "/models/blobs/" + blob + "/in-the-way");
  testsupport::writeFile(dir_ / "ollama.json", R"({"pull": {"fixture": "offline"}})");
  EXPECT_TRUE(start());  // the download fails too: what the package left shows
  EXPECT_NE(log().find("Klassepakken kunne ikke brukes: "), std::string::npos) << log();
  EXPECT_NE(log().find("Laster ned llama3.2"), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(volume() + "/" + kManifest)) << log();
  EXPECT_FALSE(fs::exists(volume() + "/.fjelltavlaren-inn"));
}

// A launcher ended during a copy left the staging folder and its record: the next start
// with the container running removes the folder, then the record. Without a record
// nothing is asked of Podman; a container that does not run keeps the record.
TEST_F(PackageRoad, AStagingFolderLeftByAnEndedLauncherIsRemovedByTheNextStart) {
  testsupport::writeFile(dir_ / "state.json", R"({"machines": [{"Name": "podman-machine-default",
      "Running": true}], "volumes": ["ollama_storage"], "images": ["docker.io/ollama/ollama"]})");
  modelserver::ollamaClient server("http://127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(modelserver::startOllamaInPodman(server, {.probePause = 50ms}));
  const std::string left =
      volume() + "/.fjelltavlaren-inn/models/blobs/sha256-" + std::string(64, 'a');
  fs::create_directories(fs::path(left).parent_path());
  testsupport::writeFile(left, std::string(100'000, 'x'));

  const size_t before = podmanCalls().size();
  classroom::removeLeftStaging();  // no record: the folder is not known to be ours
  EXPECT_EQ(podmanCalls().size(), before);
  EXPECT_TRUE(fs::exists(left));

  testsupport::writeFile(runtime::stagingRecordPath(), "ollama:/root/.ollama/.fjelltavlaren-inn\n");
  ASSERT_FALSE(bridge::runQuiet(20s, "podman", {"stop", "ollama"}).err);
  classroom::removeLeftStaging();  // the container does not run: kept for a later start
  EXPECT_TRUE(fs::exists(left));
  EXPECT_TRUE(fs::exists(runtime::stagingRecordPath()));

  ASSERT_FALSE(bridge::runQuiet(20s, "podman", {"start", "ollama"}).err);
  classroom::removeLeftStaging();
  EXPECT_FALSE(fs::exists(volume() + "/.fjelltavlaren-inn"));
  EXPECT_FALSE(fs::exists(runtime::stagingRecordPath()));
  EXPECT_TRUE(called("exec ollama rm -rf /root/.ollama/.fjelltavlaren-inn"));
  EXPECT_NE(log().find("$ podman exec ollama rm -rf /root/.ollama/.fjelltavlaren-inn\n"),
            std::string::npos)
      << log();
}

// The record of the staging folder stands before the folder may exist: a record that
// cannot be written makes no folder, and a folder that could not be made (perhaps made
// in part) keeps its record. A link in the record's place is never written through.
TEST_F(PackageRoad, TheStagingRecordIsWrittenFirstAndNeverThroughALink) {
  testsupport::writeFile(dir_ / "state.json", R"({"machines": [{"Name": "podman-machine-default",
      "Running": true}], "volumes": ["ollama_storage"], "images": ["docker.io/ollama/ollama"]})");
  modelserver::ollamaClient server("http://127.0.0.1:" + std::to_string(port_));
  ASSERT_FALSE(modelserver::startOllamaInPodman(server, {.probePause = 50ms}));
  const std::string record = runtime::stagingRecordPath();
  const std::string other = dir_ / "home/someone-elses-file";
  auto execCalls = [this] {
    size_t n = 0;
    for (const std::string& c : podmanCalls()) n += c.rfind("exec ", 0) == 0;
    return n;
  };
  const struct {
    const char* what;
    std::function<void()> link;
  } links[] = {
      {"a symbolic link", [&] { fs::create_symlink(other, record); }},
      {"a second name of another file", [&] { fs::create_hard_link(other, record); }},
  };
  for (const auto& c : links) {
    SCOPED_TRACE(c.what);
    fs::remove(record);
    testsupport::writeFile(other, "kept as it was");
    c.link();
    const size_t before = execCalls();
    classroom::stagingFolder staging;
    EXPECT_TRUE(staging.make());
    EXPECT_EQ(testsupport::readFile(other), "kept as it was");
    EXPECT_EQ(execCalls(), before) << "no folder without its record";
    EXPECT_FALSE(fs::exists(volume() + "/.fjelltavlaren-inn"));
  }

  // The container refuses the folder: the record stays for a later start to clear.
  fs::remove(record);
  podmanScenario(R"(, "fail": {"exec": {"rc": 125, "stderr": "Error: refused\n"}})");
  EXPECT_TRUE(classroom::stagingFolder().make());
  EXPECT_EQ(testsupport::readFile(record), "ollama:/root/.ollama/.fjelltavlaren-inn\n");

  podmanScenario("");
  classroom::stagingFolder staging;
  ASSERT_FALSE(staging.make());
  EXPECT_TRUE(fs::is_directory(volume() + "/.fjelltavlaren-inn"));
  EXPECT_EQ(testsupport::readFile(record), "ollama:/root/.ollama/.fjelltavlaren-inn\n");
  ASSERT_FALSE(staging.remove());
  EXPECT_FALSE(fs::exists(volume() + "/.fjelltavlaren-inn"));
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
