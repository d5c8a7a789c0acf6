#include "modelserver/podman_machines.hpp"

#include <chrono>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "bridge/runner.hpp"
#include "modelserver/podman_settings.hpp"

namespace modelserver {

using namespace std::chrono_literals;

machineList decodeMachineList(std::string_view output) {
  std::string_view text = base::trim(output);
  if (text.empty() || text == "null") return {};
  base::jsonValue parsed = base::readJsonValue(text);
  if (parsed.err) return {{}, parsed.err};
  const nlohmann::json& doc = parsed.value;
  if (doc.is_null()) return {};
  if (!doc.is_array()) return {{}, base::newError("ugyldig JSON: listen er ikke en JSON-liste")};
  machineList out;
  for (const nlohmann::json& entry : doc) {
    podmanMachine m;
    if (entry.is_object()) {
      if (!base::readMember(entry, "name", m.Name))
        return {{}, base::newError("ugyldig JSON: «Name» er ikke tekst")};
      if (!base::readMember(entry, "running", m.Running))
        return {{}, base::newError("ugyldig JSON: «Running» er ikke sann/usann")};
    } else if (!entry.is_null()) {
      return {{}, base::newError("ugyldig JSON: en maskin er ikke et JSON-objekt")};
    }
    out.machines.push_back(std::move(m));
  }
  return out;
}

machineList podmanMachines() {
  auto [out, err] = bridge::runQuiet(60s, kPodman, {"machine", "list", "--format", "json"});
  if (err) return {{}, err};
  return decodeMachineList(out);
}

}  // namespace modelserver
