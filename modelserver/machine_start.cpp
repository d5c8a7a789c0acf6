#include "modelserver/machine_start.hpp"

#include <chrono>

#include "base/text.hpp"
#include "modelserver/podman_settings.hpp"

namespace modelserver {

using namespace std::chrono_literals;

base::error startPodmanMachine(const bridge::progressTick& stillWorking) {
  auto [out, err] = bridge::run(10min, kPodman, {"machine", "start"}, stillWorking);
  if (err && !base::contains(base::toLower(out), "already running"))
    return base::wrap(err, "klarte ikke å starte Podman-maskinen");
  return {};
}

}  // namespace modelserver
