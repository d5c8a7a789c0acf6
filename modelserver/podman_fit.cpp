#include "modelserver/podman_fit.hpp"

#include <fmt/format.h>

namespace modelserver {

std::string podmanForMac(const runtime::macSystem& mac) {
  if (mac.major < 13) return "Podman 4.9 (den siste utgaven for macOS 11 og 12)";
  if (mac.arch == "arm64") return "Podman 6";
  return "Podman 5.8 (den siste utgaven for Mac med Intel-prosessor)";
}

bool podmanRunsOn(const podmanRelease& release, const runtime::macSystem& mac) {
  if (!release.known()) return true;
  if (release.major >= 5 && mac.major < 13) return false;
  return !(release.major >= 6 && mac.arch != "arm64");
}

std::string podmanForMacParagraph(const runtime::macSystem& mac) {
  return fmt::format(
      "Denne Mac-en (macOS {}, {}) trenger {}. Installasjonen krever passordet til en "
      "administrator; spør IT om du ikke har det.",
      mac.version, runtime::processorName(mac.arch), podmanForMac(mac));
}

std::string podmanCannotRunText(const podmanRelease& release, const runtime::macSystem& mac) {
  return fmt::format(
      "Podman {} kan ikke kjøre på denne Mac-en (macOS {}, {}). Installer {} i stedet; IT kan "
      "hjelpe deg.",
      release.text, mac.version, runtime::processorName(mac.arch), podmanForMac(mac));
}

}  // namespace modelserver
