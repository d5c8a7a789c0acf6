#include "modelserver/machine_start.hpp"

#include <chrono>

#include "base/text.hpp"
#include "modelserver/podman_settings.hpp"
#include "runtime/proxy_in_use.hpp"
#include "texts/texts.hpp"

namespace modelserver {

using namespace std::chrono_literals;

base::error startPodmanMachine(const bridge::progressTick& stillWorking, bool* started) {
  auto [out, err] = bridge::runWith(10min, kPodman, {"machine", "start"},
                                    runtime::runsProxy().variablesForDownloads(), stillWorking);
  if (err && !base::contains(base::toLower(out), "already running"))
    return base::wrap(err, texts::couldNotStartMachine());
  if (!err && started) *started = true;
  return {};
}

}  // namespace modelserver
