// What removing one thing Fjelltavlaren made came to, for `--fjern`'s one line per thing.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace launcher {

enum class removal {
  removed,
  absent,
  absentWithoutPodman,  // nothing of Podman's can exist where Podman is not installed
  failed,
};

struct [[nodiscard]] removalOutcome {
  removal kind = removal::absent;
  base::error err{};  // why, when failed
};

inline removalOutcome removalFailed(base::error err) {
  return {removal::failed, std::move(err)};
}

// Where the steps tell what they did: `notice` for a line about the work itself, `outcome`
// for the thing named, once it is removed, found absent, or not removed.
struct removalReport {
  std::function<void(std::string_view line)> notice;
  std::function<void(std::string_view thing, const removalOutcome& outcome)> outcome;
};

}  // namespace launcher
