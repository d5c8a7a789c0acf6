// A run repairs at most once: after one repair, whatever fails is only reported, so a
// cure that did not help is never run in a loop.
#pragma once

#include <optional>

#include "modelserver/podman_release.hpp"

namespace launcher {

struct repairChance {
  bool used = false;
  // What the first launch of the run learnt that the launch after a repair reuses.
  std::optional<modelserver::podmanRelease> podman;
  // The launch went the Podman road (no server answered before it): only then can the
  // machine's or the container's trust be at fault.
  bool inPodman = false;
};

}  // namespace launcher
