#include "modelserver/machine_start.hpp"

#include <chrono>

#include "base/text.hpp"
#include "modelserver/podman_settings.hpp"
#include "runtime/proxy_in_use.hpp"

namespace modelserver {

using namespace std::chrono_literals;

base::error startPodmanMachine(const bridge::progressTick& stillWorking, bool* started) {
  auto [out, err] = bridge::runWith(10min, kPodman, {"machine", "start"},
                                    runtime::runsProxy().variablesForDownloads(), stillWorking);
  if (err && !base::contains(base::toLower(out), "already running"))
    return base::wrap(err, "klarte ikke å starte Podman-maskinen");
  if (!err && started) *started = true;
  return {};
}

}  // namespace modelserver
