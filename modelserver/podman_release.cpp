#include "modelserver/podman_release.hpp"

#include <charconv>
#include <chrono>

#include "base/text.hpp"
#include "bridge/runner.hpp"
#include "modelserver/podman_settings.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace modelserver {

using namespace std::chrono_literals;

std::string podmanRelease::majorMinor() const {
  return fmt::format("{}.{}", major, minor);
}

podmanRelease parsePodmanVersion(std::string_view output) {
  constexpr std::string_view kPrefix = "podman version ";
  std::string_view line = base::trim(output);
  if (line.substr(0, kPrefix.size()) != kPrefix) return {};
  std::string_view version = line.substr(kPrefix.size());
  if (version.empty() || version.size() > 64) return {};
  podmanRelease out;
  const char* end = version.data() + version.size();
  auto [afterMajor, e1] = std::from_chars(version.data(), end, out.major);
  if (e1 != std::errc() || out.major <= 0 || afterMajor == end || *afterMajor != '.') return {};
  auto [afterMinor, e2] = std::from_chars(afterMajor + 1, end, out.minor);
  if (e2 != std::errc() || out.minor < 0) return {};
  // What follows is a patch level or a build's suffix ("5.8.2", "6.0.0-rc1"); nothing
  // with a blank or a control character, which no version has.
  for (const char* p = afterMinor; p < end; ++p) {
    if (static_cast<unsigned char>(*p) <= ' ') return {};
  }
  out.text = std::string(version);
  return out;
}

podmanRelease readPodmanVersion() {
  auto [out, err] = bridge::runQuiet(60s, kPodman, {"--version"});
  if (err) {
    runtime::logLine(texts::podmanVersionUnknown(err));
    return {};
  }
  podmanRelease release = parsePodmanVersion(out);
  if (!release.known()) {
    runtime::logLine(texts::podmanVersionUnknown(base::fromOutside(
        base::newError(texts::podmanVersionAnswered(std::string(base::trim(out)))))));
  }
  return release;
}

std::vector<std::string> machineListArguments(const podmanRelease& release) {
  std::vector<std::string> args{"machine", "list", "--format", "json"};
  if (release.major == 5 && release.minor >= 3) args.push_back("--all-providers");
  return args;
}

std::string_view localImageFlag(const podmanRelease& release) {
  if (!release.known()) return "";
  return release.major < 5 ? "--image-path" : "--image";
}

std::string_view machineDiskType(const podmanRelease& release) {
  if (!release.known()) return "";
  return release.major < 5 ? "qemu" : "applehv";
}

bool refusesMemoryAboveHost(const podmanRelease& release) {
  return release.major >= 6;
}

bool importsNativeCa(const podmanRelease& release) {
  return release.major >= 6;
}

}  // namespace modelserver
