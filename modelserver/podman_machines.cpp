#include "modelserver/podman_machines.hpp"

#include <chrono>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "bridge/runner.hpp"
#include "modelserver/bounded_list.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/podman_settings.hpp"
#include "texts/texts.hpp"

namespace modelserver {

using namespace std::chrono_literals;

namespace {

using base::jsonReader;

base::error invalid(std::string_view what) {
  return base::newError(texts::invalidJson(what));
}

}  // namespace

bool anyRunning(const std::vector<podmanMachine>& machines) {
  for (const podmanMachine& m : machines) {
    if (m.Running) return true;
  }
  return false;
}

machineList decodeMachineList(std::string_view output) {
  // The same cap as the model server's list: no list of machines comes near it.
  if (output.size() > kMaxModelListBytes) {
    return {{}, base::newError(texts::listTooLarge(kMaxModelListBytes / (1024 * 1024)))};
  }
  std::string_view text = base::trim(output);
  if (text.empty() || text == "null") return {};
  jsonReader r(text);
  boundedListReader list(r);
  machineList out;
  auto machineMember = [&](const std::string& key, podmanMachine& m) {
    if (base::keyIs(key, "name"))
      return list.readText(m.Name, texts::say(texts::id::machineNameNotText));
    if (base::keyIs(key, "memory") && r.peek() == jsonReader::kind::text) {
      // Only the memory repair reads it: a shape other than Podman's text leaves it
      // empty rather than failing the list every launch depends on.
      return list.readText(m.Memory, texts::say(texts::id::machineMemoryNotText));
    }
    if (base::keyIs(key, "vmtype") && r.peek() == jsonReader::kind::text) {
      return list.readText(m.VMType, texts::say(texts::id::machineVmTypeNotText));
    }
    if (base::keyIs(key, "running")) {
      if (!r.read(m.Running)) list.mismatch(texts::say(texts::id::machineRunningNotBool));
    } else {
      r.skip();
    }
    return true;
  };
  if (r.enterArray()) {
    if (!list.readEntries(out.machines, texts::say(texts::id::machineNotObject), machineMember))
      return {{}, base::newError(texts::listTooLong())};
  } else {
    if (r.peek() != jsonReader::kind::null) list.mismatch(texts::say(texts::id::listNotArray));
    r.skip();
  }
  if (r.failed()) return {{}, r.err()};
  if (!list.firstMismatch().empty()) return {{}, invalid(list.firstMismatch())};
  return out;
}

machineList podmanMachines(const podmanRelease& release) {
  auto [out, err] = bridge::runQuiet(60s, kPodman, machineListArguments(release));
  if (err) return {{}, err};
  return decodeMachineList(out);
}

}  // namespace modelserver
