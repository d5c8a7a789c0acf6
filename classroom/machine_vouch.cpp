#include "classroom/machine_vouch.hpp"

#include <fmt/format.h>

#include "base/json_read.hpp"
#include "classroom/folder_trust.hpp"
#include "classroom/sha256.hpp"
#include "runtime/proxy_in_use.hpp"
#include "texts/texts.hpp"

namespace classroom {

namespace {

constexpr std::string_view kSha256Prefix = "sha256:";

// One answer of the registry, whole, or why not: never more than the bound is kept.
struct [[nodiscard]] registryAnswer {
  long status = 0;
  std::string body;
  base::error err;
};

registryAnswer fetch(base::httpClient& client, const base::httpRequest& request) {
  registryAnswer out;
  bool tooLarge = false;
  base::httpResult r = client.send(
      request, [](long) { return true; },
      [&](std::string_view piece) {
        if (out.body.size() + piece.size() > kMaxRegistryAnswerBytes) {
          tooLarge = true;
          return false;
        }
        out.body.append(piece);
        return true;
      });
  out.status = r.status;
  if (tooLarge) {
    out.err = base::newError(texts::registryAnswerTooLarge(kMaxRegistryAnswerBytes / 1024));
  } else if (r.err) {
    out.err = base::wrap(r.err, texts::registryUnreachable());
  }
  return out;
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
  if (fmt::format("{}{}", kSha256Prefix, sha256Of(answer)) != digest)
    return base::newError(texts::registryDigestDiffers());
  std::vector<manifestLayer> layers;
  if (!layersOf(answer, layers)) return base::newError(texts::registryNotManifest());
  if (layers.size() != 1) return base::newError(texts::registryLayerCount(layers.size()));
  if (layers[0].size != disk.bytes)
    return base::newError(texts::registryLayerSize(layers[0].size, disk.bytes));
  if (layers[0].digest != fmt::format("{}{}", kSha256Prefix, disk.sha256))
    return base::newError(texts::registryLayerDiffers());
  return {};
}

base::error askRegistryForDisk(std::string_view digest, const diskFigures& disk,
                               const registryWay& way) {
  // Only over TLS: the answer is what vouches for the machine.
  if (way.base.rfind("https://", 0) != 0) return base::newError(texts::registryUnreachable());
  base::httpClientOptions options = way.http;
  if (!options.timeout) options.timeout = kRegistryTimeLimit;
  base::httpClient client(options);
  registryAnswer token =
      fetch(client, {.url = fmt::format("{}/v2/auth?service={}&scope=repository:{}:pull", way.base,
                                        way.service, kMachineOsRepository)});
  if (token.err) return token.err;
  if (token.status != 200) return base::newError(texts::registryTokenRefused(token.status));
  const std::string bearer = tokenOf(token.body);
  if (bearer.empty()) return base::newError(texts::registryNoToken());
  registryAnswer manifest = fetch(
      client, {.url = fmt::format("{}/v2/{}/manifests/{}", way.base, kMachineOsRepository, digest),
               .headers = {{"Accept",
                            "application/vnd.oci.image.manifest.v1+json, "
                            "application/vnd.docker.distribution.manifest.v2+json"},
                           {"Authorization", "Bearer " + bearer}}});
  if (manifest.err) return manifest.err;
  if (manifest.status != 200) return base::newError(texts::registryStatus(manifest.status));
  return checkMachineManifest(manifest.body, digest, disk);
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
  if (entry.Disk == "qemu") return base::newError(texts::qemuDiskOnlyFromIt());
  if (entry.Manifest.empty()) return base::newError(texts::diskWithoutManifest());
  return askRegistryForDisk(entry.Manifest, disk, way);
}

}  // namespace classroom
