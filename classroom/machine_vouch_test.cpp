// Podman's registry vouching for the disk image of a classroom package: the manifest
// fetched by its digest with the anonymous token, from the registry stand-in, and held
// against the file's figures; every way the answer can fall short refuses the disk.
#include "classroom/machine_vouch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "classroom/sha256.hpp"
#include "testing/support/test_support.hpp"

namespace {

using testsupport::TempDir;

// A machine-os manifest with a layer of each of `layers` (digest, size).
std::string manifestOf(const std::vector<std::pair<std::string, int64_t>>& layers) {
  nlohmann::ordered_json m = {{"schemaVersion", 2},
                              {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                              {"layers", nlohmann::ordered_json::array()}};
  for (const auto& [digest, size] : layers) {
    m["layers"].push_back({{"mediaType", "application/zstd"}, {"digest", digest}, {"size", size}});
  }
  return m.dump();
}

std::string digestOf(const std::string& text) {
  return "sha256:" + classroom::sha256Of(text);
}

class RegistryVouch : public ::testing::Test {
 protected:
  // The stand-in registry over TLS, playing `scenario`.
  std::unique_ptr<testsupport::StandInServer> serve(const nlohmann::json& scenario) {
    testsupport::writeFile(dir_ / "scenario.json", scenario.dump());
    return std::make_unique<testsupport::StandInServer>(
        "fake_registry.py",
        std::vector<std::string>{"--cert", ca_.certFile(), "--key", ca_.keyFile(), "--scenario",
                                 dir_ / "scenario.json", "--record", dir_ / "requests.jsonl"});
  }
  classroom::registryWay way(const testsupport::StandInServer& s) {
    return {.base = "https://localhost:" + std::to_string(s.port()),
            .service = "quay.io",
            .fedoraCoreOs = "https://localhost:" + std::to_string(s.port()),
            .http = {.timeout = std::chrono::milliseconds(20000), .caFile = ca_.caFile()}};
  }
  TempDir dir_;
  testsupport::TestCa ca_{dir_ / "tls", {"quay.io"}};
};

TEST_F(RegistryVouch, TheDiskIsUsedOnlyWhenTheRegistrysManifestDescribesItExactly) {
  const std::string disk = "the compressed disk of a machine";
  const classroom::diskFigures figures{static_cast<int64_t>(disk.size()),
                                       classroom::sha256Of(disk)};
  const std::string layer = "sha256:" + figures.sha256;
  const std::string good = manifestOf({{layer, figures.bytes}});
  const std::string twoLayers = manifestOf({{layer, figures.bytes}, {layer, figures.bytes}});
  const std::string otherSize = manifestOf({{layer, figures.bytes + 1}});
  const std::string otherDisk = manifestOf({{"sha256:" + std::string(64, 'a'), figures.bytes}});
  struct row {
    const char* name;
    nlohmann::json scenario;
    std::string digest;
    std::string refusal;  // empty: vouched for
  };
  const std::vector<row> rows{
      {"the registry confirms it", {{"manifests", {{digestOf(good), good}}}}, digestOf(good), ""},
      {"an answer that is not the digest's",
       {{"manifests", {{digestOf(good), otherSize}}}},
       digestOf(good),
       "svaret fra registeret er ikke manifestet pakken oppgir"},
      {"two layers",
       {{"manifests", {{digestOf(twoLayers), twoLayers}}}},
       digestOf(twoLayers),
       "manifestet har 2 lag, ikke ett"},
      {"not JSON",
       {{"manifests", {{digestOf("<html>quay</html>"), "<html>quay</html>"}}}},
       digestOf("<html>quay</html>"),
       "svaret fra registeret er ikke et manifest"},
      {"too large",
       {{"manifests", {{digestOf(good), good}}}, {"manifest_pad", 70000}},
       digestOf(good),
       "svaret fra registeret er større enn 64 KiB"},
      {"a layer of another size",
       {{"manifests", {{digestOf(otherSize), otherSize}}}},
       digestOf(otherSize),
       fmt::format("manifestet oppgir {} byte, diskbildet har {}", figures.bytes + 1,
                   figures.bytes)},
      {"a layer of another disk",
       {{"manifests", {{digestOf(otherDisk), otherDisk}}}},
       digestOf(otherDisk),
       "diskbildet er ikke det manifestet beskriver"},
      {"a digest the registry does not know",
       {{"manifests", nlohmann::json::object()}},
       digestOf(good),
       "registeret svarte HTTP 404 på spørsmålet om diskbildets manifest"},
      {"an answer that is not 200",
       {{"manifests", {{digestOf(good), good}}}, {"manifest_status", 500}},
       digestOf(good),
       "registeret svarte HTTP 500 på spørsmålet om diskbildets manifest"},
      {"the token request failing",
       {{"manifests", {{digestOf(good), good}}}, {"token_status", 503}},
       digestOf(good),
       "registeret ga ingen tilgangsnøkkel (HTTP 503)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto server = serve(r.scenario);
    base::error e = classroom::askRegistryForDisk(r.digest, figures, way(*server));
    if (r.refusal.empty()) {
      EXPECT_FALSE(e) << e.message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), r.refusal);
    }
  }
}

// The manifest is asked for by its digest, in the repository Podman pulls from, with the
// anonymous pull token; the token is asked for that repository's pull scope.
TEST_F(RegistryVouch, AsksTheMachineOsRepositoryByDigestWithTheAnonymousToken) {
  const std::string disk = "disk";
  const classroom::diskFigures figures{4, classroom::sha256Of(disk)};
  const std::string good = manifestOf({{"sha256:" + figures.sha256, 4}});
  auto server = serve({{"manifests", {{digestOf(good), good}}}});
  ASSERT_FALSE(classroom::askRegistryForDisk(digestOf(good), figures, way(*server)));
  std::vector<nlohmann::json> asked = testsupport::readJsonLines(dir_ / "requests.jsonl");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["path"], "/v2/auth?service=quay.io&scope=repository:podman/machine-os:pull");
  EXPECT_EQ(asked[1]["path"], "/v2/podman/machine-os/manifests/" + digestOf(good));
  EXPECT_EQ(asked[1]["headers"]["Authorization"], "Bearer anonymous-pull-token");
  EXPECT_NE(asked[1]["headers"]["Accept"].get<std::string>().find(
                "application/vnd.oci.image.manifest.v1+json"),
            std::string::npos);
}

// Without TLS, or without an answer, nothing vouches.
TEST_F(RegistryVouch, NoAnswerOverTlsIsNoVouch) {
  const classroom::diskFigures figures{4, classroom::sha256Of("disk")};
  const std::string digest = "sha256:" + std::string(64, 'b');
  for (const char* base : {"http://127.0.0.1:1", "https://127.0.0.1:1"}) {
    SCOPED_TRACE(base);
    base::error e = classroom::askRegistryForDisk(
        digest, figures, {.base = base, .http = {.timeout = std::chrono::milliseconds(5000)}});
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind("fikk ikke spurt Podmans register", 0), 0u) << e.message();
  }
}

// Fedora CoreOS vouching for 4.9's QEMU disk: the meta.json of the build its upstream
// name gives, from the stand-in, held against the file's figures.
TEST_F(RegistryVouch, FourNinesDiskIsUsedOnlyWhenItsBuildsMetadataDescribesIt) {
  const std::string name = "fedora-coreos-39.20240210.2.0-qemu.x86_64.qcow2.xz";
  const std::string at = "/prod/streams/testing/builds/39.20240210.2.0/x86_64/meta.json";
  const std::string disk = "the compressed qemu disk of a machine";
  const classroom::diskFigures figures{static_cast<int64_t>(disk.size()),
                                       classroom::sha256Of(disk)};
  auto meta = [&](const std::string& path, const std::string& sha, nlohmann::json size) {
    nlohmann::json qemu = {{"path", path}, {"sha256", sha}};
    if (!size.is_null()) qemu["size"] = size;
    return nlohmann::json{{"buildid", "39.20240210.2.0"},
                          {"images", {{"metal", {{"path", "x"}, {"sha256", "y"}}}, {"qemu", qemu}}}}
        .dump();
  };
  struct row {
    const char* name;
    std::string file;
    nlohmann::json builds;
    std::string refusal;  // empty: vouched for
  };
  const std::vector<row> rows{
      {"the build's metadata confirms it",
       name,
       {{at, meta(name, figures.sha256, figures.bytes)}},
       ""},
      {"confirmed by a metadata without a size", name, {{at, meta(name, figures.sha256, {})}}, ""},
      {"another sha256",
       name,
       {{at, meta(name, std::string(64, 'a'), figures.bytes)}},
       "diskbildet er ikke det Fedora CoreOS publiserte for bygget"},
      {"another path",
       name,
       {{at, meta("fedora-coreos-39.20240210.2.0-qemu.aarch64.qcow2.xz", figures.sha256,
                  figures.bytes)}},
       "Fedora CoreOS kjenner ikke diskbildet under det navnet pakken oppgir"},
      {"another size",
       name,
       {{at, meta(name, figures.sha256, figures.bytes + 1)}},
       fmt::format("Fedora CoreOS oppgir {} byte, diskbildet har {}", figures.bytes + 1,
                   figures.bytes)},
      {"not JSON",
       name,
       {{at, "<html>builds</html>"}},
       "svaret fra Fedora CoreOS er ikke byggets metadata"},
      {"too large",
       name,
       {{at, meta(name, figures.sha256, figures.bytes) + std::string(1024 * 1024, ' ')}},
       "svaret fra Fedora CoreOS er større enn 1024 KiB"},
      {"a build Fedora CoreOS does not know", name, nlohmann::json::object(),
       "Fedora CoreOS svarte HTTP 404 på spørsmålet om byggets metadata"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto server = serve({{"builds", r.builds}});
    base::error e = classroom::askFedoraCoreOsForDisk(r.file, "amd64", figures, way(*server));
    if (r.refusal.empty()) {
      EXPECT_FALSE(e) << e.message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e.message(), r.refusal);
    }
  }
}

// Only a name exactly as Fedora CoreOS gives its QEMU disks, of a released stream and of
// the entry's processor, is asked about; any other is refused with no request made.
TEST_F(RegistryVouch, ANameThatIsNotFedoraCoreOsOwnIsNotAskedAbout) {
  const classroom::diskFigures figures{4, classroom::sha256Of("disk")};
  auto server = serve({{"builds", nlohmann::json::object()}});
  const std::vector<std::pair<std::string, std::string>> names{
      {"maskin-4.9-qemu-amd64.qcow2.xz", "amd64"},
      {"", "amd64"},
      {"fedora-coreos-39.20240210.2-qemu.x86_64.qcow2.xz", "amd64"},
      {"fedora-coreos-39.20240210.2.0.1-qemu.x86_64.qcow2.xz", "amd64"},
      {"fedora-coreos-39.2024021a.2.0-qemu.x86_64.qcow2.xz", "amd64"},
      {"fedora-coreos-39..2.0-qemu.x86_64.qcow2.xz", "amd64"},
      {"fedora-coreos-39.20240210.91.0-qemu.x86_64.qcow2.xz", "amd64"},
      {"fedora-coreos-39.20240210.2.0-qemu.x86_64.qcow2", "amd64"},
      {"fedora-coreos-39.20240210.2.0-qemu.x86_64.qcow2.xz.part", "amd64"},
      {"fedora-coreos-39.20240210.2.0-metal.x86_64.qcow2.xz", "amd64"},
      {"fedora-coreos-39.20240210.2.0-qemu.s390x.qcow2.xz", "amd64"},
      {"fedora-coreos-39.20240210.2.0-qemu.x86_64/../x.qcow2.xz", "amd64"},
      {"fedora-coreos-39.20240210.2.0-qemu.aarch64.qcow2.xz", "amd64"},
      {"fedora-coreos-39.20240210.2.0-qemu.x86_64.qcow2.xz", "arm64"},
  };
  for (const auto& [name, arch] : names) {
    SCOPED_TRACE(name + " for " + arch);
    base::error e = classroom::askFedoraCoreOsForDisk(name, arch, figures, way(*server));
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(),
              "pakken oppgir ikke navnet Fedora CoreOS ga diskbildet, og den ligger ikke i en "
              "mappe som bare IT kan endre");
  }
  EXPECT_TRUE(testsupport::readJsonLines(dir_ / "requests.jsonl").empty());
  const auto parsed =
      classroom::parseCoreosDiskName("fedora-coreos-40.20240519.3.0-qemu.aarch64.qcow2.xz");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->release, "40.20240519.3.0");
  EXPECT_EQ(parsed->stream, "stable");
  EXPECT_EQ(parsed->arch, "aarch64");
  EXPECT_EQ(
      classroom::parseCoreosDiskName("fedora-coreos-40.20240519.1.0-qemu.x86_64.qcow2.xz")->stream,
      "next");
}

}  // namespace
