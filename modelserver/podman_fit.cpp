#include "modelserver/podman_fit.hpp"

#include "texts/texts.hpp"

namespace modelserver {

std::string podmanForMac(const runtime::macSystem& mac) {
  if (mac.major < 13) return texts::podmanFitsOldMacOS();
  if (mac.arch == "arm64") return texts::podmanFitsAppleSilicon();
  return texts::podmanFitsIntel();
}

bool podmanRunsOn(const podmanRelease& release, const runtime::macSystem& mac) {
  if (!release.known()) return true;
  if (release.major >= 5 && mac.major < 13) return false;
  return !(release.major >= 6 && mac.arch != "arm64");
}

std::string podmanForMacParagraph(const runtime::macSystem& mac) {
  return texts::podmanForThisMac(mac.version, runtime::processorName(mac.arch), podmanForMac(mac));
}

std::string podmanCannotRunText(const podmanRelease& release, const runtime::macSystem& mac) {
  return texts::podmanCannotRunHere(release.text, mac.version, runtime::processorName(mac.arch),
                                    podmanForMac(mac));
}

}  // namespace modelserver
