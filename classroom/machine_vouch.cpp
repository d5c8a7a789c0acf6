#include "classroom/machine_vouch.hpp"

#include <fmt/format.h>

#include "base/json_read.hpp"
#include "classroom/folder_trust.hpp"
#include "classroom/sha256.hpp"
#include "runtime/proxy_in_use.hpp"
#include "texts/texts.hpp"

namespace classroom {

namespace {

// One answer of one who vouches, whole, or why not: never more than the bound is kept.
struct [[nodiscard]] registryAnswer {
  long status = 0;
  std::string body;
  base::error err;
};

// Who answers: how much of an answer is kept, and the reasons when it is not had.
struct answerBound {
  size_t maxBytes;
  std::string tooLarge;
  std::string unreachable;
};

answerBound registryBound() {
  return {kMaxRegistryAnswerBytes, texts::registryAnswerTooLarge(kMaxRegistryAnswerBytes / 1024),
          texts::registryUnreachable()};
}

answerBound fedoraCoreOsBound() {
  return {kMaxBuildMetadataBytes, texts::coreosAnswerTooLarge(kMaxBuildMetadataBytes / 1024),
          texts::coreosUnreachable()};
}

registryAnswer fetch(base::httpClient& client, const base::httpRequest& request,
                     const answerBound& bound) {
  registryAnswer out;
  bool tooLarge = false;
  base::httpResult r = client.send(
      request, [](long) { return true; },
      [&](std::string_view piece) {
        if (out.body.size() + piece.size() > bound.maxBytes) {
          tooLarge = true;
          return false;
        }
        out.body.append(piece);
        return true;
      });
  out.status = r.status;
  if (tooLarge) {
    out.err = base::newError(bound.tooLarge);
  } else if (r.err) {
    out.err = base::wrap(r.err, bound.unreachable);
  }
  return out;
}

// A client for one who vouches at `base`: over TLS only, for the answer is what vouches
// for the machine; nothing when `base` is not https.
std::optional<base::httpClientOptions> clientFor(std::string_view base, const registryWay& way) {
  if (base.rfind("https://", 0) != 0) return std::nullopt;
  base::httpClientOptions options = way.http;
  if (!options.timeout) options.timeout = kRegistryTimeLimit;
  return options;
}

// The anonymous pull token of a token answer: {"token": "…"} (or "access_token", which
// the token protocol allows in its place).
std::string tokenOf(std::string_view body) {
  base::jsonReader r(body, 4);
  std::string token, access;
  if (r.enterObject()) {
    std::string key;
    while (r.nextMember(key)) {
      if (base::keyIs(key, "token")) {
        (void)r.read(token);
      } else if (base::keyIs(key, "access_token")) {
        (void)r.read(access);
      } else {
        r.skip();
      }
    }
  }
  if (r.failed()) return {};
  return token.empty() ? access : token;
}

struct manifestLayer {
  std::string digest;
  int64_t size = -1;
};

// The layers of an image manifest; false when the text is no such JSON object.
bool layersOf(std::string_view text, std::vector<manifestLayer>& layers) {
  base::jsonReader r(text, 8);
  bool sawLayers = false;
  if (!r.enterObject()) return false;
  std::string key;
  while (r.nextMember(key)) {
    if (!base::keyIs(key, "layers")) {
      r.skip();
      continue;
    }
    if (!r.enterArray()) return false;
    sawLayers = true;
    while (r.nextElement()) {
      manifestLayer layer;
      if (!r.enterObject()) return false;
      std::string k;
      while (r.nextMember(k)) {
        if (base::keyIs(k, "digest")) {
          if (!r.read(layer.digest)) return false;
        } else if (base::keyIs(k, "size")) {
          if (!r.read(layer.size)) return false;
        } else {
          r.skip();
        }
      }
      layers.push_back(std::move(layer));
    }
  }
  return !r.failed() && r.atEnd() && sawLayers;
}

}  // namespace

base::error checkMachineManifest(std::string_view answer, std::string_view digest,
                                 const diskFigures& disk) {
  if (answer.size() > kMaxRegistryAnswerBytes)
    return base::newError(texts::registryAnswerTooLarge(kMaxRegistryAnswerBytes / 1024));
  if (fmt::format("{}{}", kDigestPrefix, sha256Of(answer)) != digest)
    return base::newError(texts::registryDigestDiffers());
  std::vector<manifestLayer> layers;
  if (!layersOf(answer, layers)) return base::newError(texts::registryNotManifest());
  if (layers.size() != 1) return base::newError(texts::registryLayerCount(layers.size()));
  if (layers[0].size != disk.bytes)
    return base::newError(texts::registryLayerSize(layers[0].size, disk.bytes));
  if (layers[0].digest != fmt::format("{}{}", kDigestPrefix, disk.sha256))
    return base::newError(texts::registryLayerDiffers());
  return {};
}

base::error askRegistryForDisk(std::string_view digest, const diskFigures& disk,
                               const registryWay& way) {
  std::optional<base::httpClientOptions> options = clientFor(way.base, way);
  if (!options) return base::newError(texts::registryUnreachable());
  base::httpClient client(*options);
  registryAnswer token = fetch(client,
                               {.url = fmt::format("{}/v2/auth?service={}&scope=repository:{}:pull",
                                                   way.base, way.service, kMachineOsRepository)},
                               registryBound());
  if (token.err) return token.err;
  if (token.status != 200) return base::newError(texts::registryTokenRefused(token.status));
  const std::string bearer = tokenOf(token.body);
  if (bearer.empty()) return base::newError(texts::registryNoToken());
  registryAnswer manifest =
      fetch(client,
            {.url = fmt::format("{}/v2/{}/manifests/{}", way.base, kMachineOsRepository, digest),
             .headers = {{"Accept",
                          "application/vnd.oci.image.manifest.v1+json, "
                          "application/vnd.docker.distribution.manifest.v2+json"},
                         {"Authorization", "Bearer " + bearer}}},
            registryBound());
  if (manifest.err) return manifest.err;
  if (manifest.status != 200) return base::newError(texts::registryStatus(manifest.status));
  return checkMachineManifest(manifest.body, digest, disk);
}

std::optional<coreosDiskName> parseCoreosDiskName(std::string_view name) {
  constexpr std::string_view kPrefix = "fedora-coreos-", kQemu = "-qemu.", kSuffix = ".qcow2.xz";
  if (name.rfind(kPrefix, 0) != 0 || name.size() < kSuffix.size() ||
      name.substr(name.size() - kSuffix.size()) != kSuffix)
    return std::nullopt;
  std::string_view middle =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const size_t qemu = middle.find(kQemu);
  if (qemu == std::string_view::npos) return std::nullopt;
  coreosDiskName out{
      std::string(middle.substr(0, qemu)), {}, std::string(middle.substr(qemu + kQemu.size()))};
  if (out.arch != "x86_64" && out.arch != "aarch64") return std::nullopt;
  std::vector<std::string_view> numbers;
  std::string_view rest = out.release;
  for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
    numbers.push_back(rest.substr(0, dot));
  numbers.push_back(rest);
  if (numbers.size() != 4) return std::nullopt;
  for (std::string_view n : numbers) {
    if (n.empty() || n.size() > 12 || n.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
  }
  if (numbers[2] == "1") {
    out.stream = "next";
  } else if (numbers[2] == "2") {
    out.stream = "testing";
  } else if (numbers[2] == "3") {
    out.stream = "stable";
  } else {
    return std::nullopt;  // a development stream's build, which Podman never pulls
  }
  return out;
}

namespace {

struct qemuArtifact {
  std::string path, sha256;
  std::optional<int64_t> size;
  bool seen = false;
};

// images.qemu of a build's meta.json; false when the text is no such JSON object.
bool qemuArtifactOf(std::string_view text, qemuArtifact& out) {
  base::jsonReader r(text, 64);
  if (!r.enterObject()) return false;
  std::string key;
  while (r.nextMember(key)) {
    if (!base::keyIs(key, "images") || !r.enterObject()) {
      r.skip();
      continue;
    }
    while (r.nextMember(key)) {
      if (!base::keyIs(key, "qemu") || !r.enterObject()) {
        r.skip();
        continue;
      }
      out.seen = true;
      while (r.nextMember(key)) {
        if (base::keyIs(key, "path")) {
          if (!r.read(out.path)) return false;
        } else if (base::keyIs(key, "sha256")) {
          if (!r.read(out.sha256)) return false;
        } else if (base::keyIs(key, "size")) {
          int64_t size = -1;
          if (!r.read(size)) return false;
          out.size = size;
        } else {
          r.skip();
        }
      }
    }
  }
  return !r.failed() && r.atEnd() && out.seen;
}

std::string_view goArchOf(std::string_view coreosArch) {
  return coreosArch == "x86_64" ? "amd64" : "arm64";
}

}  // namespace

base::error checkBuildMetadata(std::string_view answer, std::string_view name,
                               const diskFigures& disk) {
  if (answer.size() > kMaxBuildMetadataBytes)
    return base::newError(texts::coreosAnswerTooLarge(kMaxBuildMetadataBytes / 1024));
  qemuArtifact qemu;
  if (!qemuArtifactOf(answer, qemu)) return base::newError(texts::coreosNotMetadata());
  if (qemu.path != name) return base::newError(texts::coreosPathDiffers());
  if (qemu.sha256 != disk.sha256) return base::newError(texts::coreosSha256Differs());
  if (qemu.size && *qemu.size != disk.bytes)
    return base::newError(texts::coreosSizeDiffers(*qemu.size, disk.bytes));
  return {};
}

base::error askFedoraCoreOsForDisk(std::string_view upstreamName, std::string_view arch,
                                   const diskFigures& disk, const registryWay& way) {
  std::optional<coreosDiskName> build = parseCoreosDiskName(upstreamName);
  if (!build || goArchOf(build->arch) != arch) return base::newError(texts::coreosNoUpstreamName());
  std::optional<base::httpClientOptions> options = clientFor(way.fedoraCoreOs, way);
  if (!options) return base::newError(texts::coreosUnreachable());
  base::httpClient client(*options);
  registryAnswer meta =
      fetch(client,
            {.url = fmt::format("{}/prod/streams/{}/builds/{}/{}/meta.json", way.fedoraCoreOs,
                                build->stream, build->release, build->arch)},
            fedoraCoreOsBound());
  if (meta.err) return meta.err;
  if (meta.status != 200) return base::newError(texts::coreosStatus(meta.status));
  return checkBuildMetadata(meta.body, upstreamName, disk);
}

registryWay podmansRegistry() {
  registryWay way;
  way.http.chooseProxy = [](std::string_view url) { return runtime::runsProxy().proxyFor(url); };
  return way;
}

bool placedByIt(const classroomPackage& package, bool diskOnlyRoots) {
  return package.inItsPlace && package.indexOnlyRoots && diskOnlyRoots &&
         onlyRootMayChange(package.dirFd.get());
}

base::error whyDiskNotVouched(const classroomPackage& package, const packageMachine& entry,
                              const diskFigures& disk, bool diskOnlyRoots, const registryWay& way) {
  if (placedByIt(package, diskOnlyRoots)) return {};
  if (entry.Disk == "qemu") return askFedoraCoreOsForDisk(entry.Upstream, entry.Arch, disk, way);
  if (entry.Manifest.empty()) return base::newError(texts::diskWithoutManifest());
  return askRegistryForDisk(entry.Manifest, disk, way);
}

}  // namespace classroom
