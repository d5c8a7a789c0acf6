// A run repairs at most once: after one repair, whatever fails is only reported, so a
// cure that did not help is never run in a loop.
#pragma once

namespace launcher {

struct repairChance {
  bool used = false;
};

}  // namespace launcher
