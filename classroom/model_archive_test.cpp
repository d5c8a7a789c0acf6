#include "classroom/model_archive.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "bridge/runner.hpp"
#include "classroom/container_exec.hpp"
#include "classroom/container_names.hpp"
#include "classroom/sha256.hpp"
#include "testing/support/test_support.hpp"

namespace {

using testsupport::TempDir;
using testsupport::writeFile;
namespace fs = std::filesystem;

// A model folder as the server keeps it: a manifest naming a config and two layers.
class ModelArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ + "/models/blobs");
    fs::create_directories(fs::path(home_ + "/" + classroom::kManifestPath).parent_path());
    for (const std::string& content :
         {std::string("{\"config\":1}"), std::string(5000, 'w'), std::string("licence")}) {
      std::string hex = classroom::sha256Of(content);
      digests_.push_back("sha256:" + hex);
      writeFile(home_ + "/models/blobs/sha256-" + hex, content);
    }
    manifest_ = fmt::format(
        R"({{"schemaVersion":2,"config":{{"digest":"{}","size":12}},"layers":[{{"digest":"{}","size":5000}},{{"digest":"{}","size":7}}]}})",
        digests_[0], digests_[1], digests_[2]);
    writeFile(home_ + "/" + classroom::kManifestPath, manifest_);
  }

  std::vector<std::string> modelEntries() const {
    std::vector<std::string> e{classroom::kManifestPath};
    for (const auto& d : digests_) e.push_back(classroom::blobPath(d));
    return e;
  }

  // A tar of `entries` (relative to the home) made by the system's tar, as the
  // container's tar makes the package's.
  std::string tarOf(const std::vector<std::string>& entries, const std::string& options = "") {
    std::string cmd = "tar " + options + " -C '" + home_ + "' -cf '" + dir_.path() + "/out.tar'";
    for (const auto& e : entries) cmd += " '" + e + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return testsupport::readFile(dir_ / "out.tar");
  }

  // Fed in pieces of an awkward size, as a file is read.
  static base::error check(const std::string& archive, classroom::modelArchiveCheck& c,
                           size_t piece = 777) {
    for (size_t at = 0; at < archive.size(); at += piece) {
      if (base::error e = c.feed(std::string_view(archive).substr(at, piece))) return e;
    }
    return c.finish();
  }

  TempDir dir_;
  std::string home_ = dir_ / "root/.ollama";
  std::vector<std::string> digests_;
  std::string manifest_;
};

TEST_F(ModelArchive, AcceptsTheManifestAndItsBlobsAndKnowsTheirDigests) {
  for (const char* format : {"", "--format=gnu", "--format=ustar", "--format=posix"}) {
    if (std::string(format) == "--format=posix") continue;  // pax headers: refused below
    classroom::modelArchiveCheck c;
    base::error e = check(tarOf(modelEntries(), format), c);
    ASSERT_FALSE(e) << format << ": " << e.message();
    ASSERT_EQ(c.manifest().blobs.size(), 3u);
    EXPECT_EQ(c.manifest().blobs[0].Digest, digests_[0]);  // the config first
    EXPECT_EQ(c.manifestSha256(), classroom::sha256Of(manifest_));
  }
}

TEST_F(ModelArchive, RefusesArchivesWithOtherContent) {
  writeFile(home_ + "/id_ed25519", "PRIVATE KEY");
  writeFile(home_ + "/models/blobs/sha256-" + std::string(64, 'e'), "another model's blob");
  fs::create_symlink("/etc/passwd", home_ + "/models/blobs/sha256-" + std::string(64, 'f'));
  std::vector<std::string> withKey = modelEntries();
  withKey.push_back("id_ed25519");
  std::vector<std::string> withOther = modelEntries();
  withOther.push_back("models/blobs/sha256-" + std::string(64, 'e'));
  std::vector<std::string> withLink = modelEntries();
  withLink.push_back("models/blobs/sha256-" + std::string(64, 'f'));
  std::vector<std::string> twice = modelEntries();
  twice.push_back(classroom::kManifestPath);
  std::vector<std::string> noBlob = modelEntries();
  noBlob.pop_back();
  std::vector<std::string> noManifest = modelEntries();
  noManifest.erase(noManifest.begin());
  const std::string whole = tarOf(modelEntries());
  // The layer the manifest gives as 5000 bytes, one byte short and one byte long.
  const std::string blob = home_ + "/" + classroom::blobPath(digests_[1]);
  writeFile(blob, std::string(4999, 'w'));
  const std::string shorter = tarOf(modelEntries());
  writeFile(blob, std::string(5001, 'w'));
  const std::string longer = tarOf(modelEntries());
  writeFile(blob, std::string(5000, 'w'));
  // Something after the end of the archive, where tar has only zeros.
  std::string trailing = whole;
  trailing[trailing.size() - 100] = 'x';

  const struct {
    const char* what;
    std::string archive;
    const char* says;
  } cases[] = {
      {"the server's private key", tarOf(withKey), "«id_ed25519» hører ikke til"},
      {"another model's blob", tarOf(withOther), "hører ikke til språkmodellen"},
      {"a link", tarOf(withLink), "er ikke en vanlig fil"},
      {"a folder", tarOf({"models"}), "«models/» er ikke en vanlig fil"},
      {"the manifest twice", tarOf(twice, "--hard-dereference"), "to ganger"},
      {"a blob missing", tarOf(noBlob), "mangler"},
      {"no manifest", tarOf(noManifest), "manifestet mangler"},
      {"pax headers", tarOf(modelEntries(), "--format=posix"), "er ikke en vanlig fil"},
      {"cut in the middle", whole.substr(0, 1500), "slutter for tidlig"},
      {"cut at an entry's end", whole.substr(0, 512 * 3), "slutter for tidlig"},
      {"not a tar", std::string(2048, 'x'), "tar-blokk"},
      {"a blob shorter than the manifest says", shorter, "annen størrelse enn manifestet"},
      {"a blob longer than the manifest says", longer, "annen størrelse enn manifestet"},
      {"more after the end", trailing, "noe annet enn nuller etter arkivets slutt"},
  };
  for (const auto& c : cases) {
    classroom::modelArchiveCheck check;
    base::error e = ModelArchive::check(c.archive, check);
    ASSERT_TRUE(e) << c.what;
    EXPECT_NE(e.message().find(c.says), std::string::npos) << c.what << ": " << e.message();
  }
}

// What the container's sha256sum said of each file as it was written, against what the
// walk knows: every file there, each with its own sum.
TEST_F(ModelArchive, TheModelLandedOnlyWhenEveryFileHasItsSum) {
  classroom::modelArchiveCheck walked;
  ASSERT_FALSE(check(tarOf(modelEntries()), walked));
  auto line = [](const std::string& sum, const std::string& path) {
    return sum + "  " + path + "\n";
  };
  const std::string manifest = line(classroom::sha256Of(manifest_), classroom::kManifestPath);
  std::vector<std::string> blobs;
  for (const std::string& d : digests_) blobs.push_back(line(d.substr(7), classroom::blobPath(d)));
  const std::string all = manifest + blobs[0] + blobs[1] + blobs[2];
  std::string spoiled = all;
  spoiled[manifest.size() + blobs[0].size() + 3] ^= 1;  // the first layer's sum

  const struct {
    const char* what;
    std::string lines;
    const char* says;  // nullptr: landed
  } cases[] = {
      {"every file, in the archive's order", all, nullptr},
      {"in another order, with a line of something else",
       blobs[2] + "tar: note\n" + blobs[1] + manifest + blobs[0], nullptr},
      {"nothing said", "", "ufullstendig"},
      {"a blob left out (a copy cut at its boundary)", manifest + blobs[0] + blobs[2],
       "ufullstendig"},
      {"the manifest left out", blobs[0] + blobs[1] + blobs[2], "ufullstendig"},
      {"a blob with another sum", spoiled, "ble ikke kopiert riktig"},
      {"the manifest with a blob's sum",
       line(digests_[0].substr(7), classroom::kManifestPath) + blobs[0] + blobs[1] + blobs[2],
       "ble ikke kopiert riktig"},
      {"sums of standard input, not of files",
       line(classroom::sha256Of(manifest_), "-") + line(digests_[0].substr(7), "-"),
       "ufullstendig"},
      {"one blank too few", all.substr(0, 65) + all.substr(66), "ufullstendig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::error e = classroom::checkLanded(walked, c.lines);
    if (!c.says) {
      EXPECT_FALSE(e) << e.message();
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_NE(e.message().find(c.says), std::string::npos) << e.message();
  }
}

// The container's part of the copy, run here by the system's own sh, tar, tee and
// sha256sum, as the image has them: each line is the sum of what its file got, and a file
// that could not be written (a folder in its way, as a full volume would cut it) never
// has the sum of what was sent.
TEST_F(ModelArchive, TheContainersUnpackingSumsWhatEachFileGot) {
  using namespace std::chrono_literals;
  const std::string archive = dir_ / "model.tar";
  testsupport::writeFile(archive, tarOf(modelEntries()));
  classroom::modelArchiveCheck walked;
  ASSERT_FALSE(check(testsupport::readFile(archive), walked));
  const std::vector<std::string> podman = classroom::unpackHashingCommand("/unused");
  // What follows the container's name is the image's own program and its arguments.
  auto program = std::find(podman.begin(), podman.end(), classroom::kContainer) + 1;
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "a folder in the way of a blob" : "room for every file");
    const fs::path into = dir_ / (blocked ? "blocked" : "free");
    fs::create_directories(into);
    if (blocked) fs::create_directories(into / classroom::blobPath(digests_[1]) / "in-the-way");
    std::vector<std::string> args{"-c", "cd \"$0\" && exec \"$@\"", into.string()};
    args.insert(args.end(), program, podman.end());
    base::UniqueFd in(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    std::string sums;
    bridge::cmdResult r = bridge::runStreaming(
        60s, "sh", args, {.input = in.get(), .onData = [&sums](std::string_view piece) {
                            sums.append(piece);
                            return true;
                          }});
    base::error landed = classroom::checkLanded(walked, sums);
    if (!blocked) {
      EXPECT_FALSE(r.err) << r.err.message();
      EXPECT_FALSE(landed) << landed.message() << "\n" << sums;
      for (const std::string& e : modelEntries()) {
        EXPECT_EQ(testsupport::readFile(into / e), testsupport::readFile(home_ + "/" + e)) << e;
      }
      continue;
    }
    ASSERT_TRUE(landed) << sums;
    EXPECT_NE(landed.message().find(classroom::blobPath(digests_[1])), std::string::npos)
        << landed.message();
  }
}

TEST(ModelManifest, DecodesDigestsAndRefusesOthers) {
  const std::string hex(64, 'a');
  auto d = classroom::decodeModelManifest(R"({"config":{"digest":"sha256:)" + hex +
                                          R"("},"layers":[{"digest":"sha256:)" + hex + R"("}]})");
  ASSERT_FALSE(d.err) << d.err.message();
  EXPECT_EQ(classroom::blobPath(d.manifest.blobs[0].Digest), "models/blobs/sha256-" + hex);
  for (const std::string& bad :
       {std::string("{}"), std::string(R"({"config":{"digest":"sha256:../../x"},"layers":[]})"),
        R"({"config":{"digest":"md5:)" + hex + R"("},"layers":[{"digest":"sha256:)" + hex + "\"}]}",
        R"({"config":{"digest":"sha256:)" + hex + R"("}})", std::string("not json")}) {
    EXPECT_TRUE(classroom::decodeModelManifest(bad).err) << bad;
  }
}

}  // namespace
