#include "modelserver/podman_machines.hpp"

#include <chrono>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "bridge/runner.hpp"
#include "modelserver/ollama_client.hpp"
#include "modelserver/podman_settings.hpp"

namespace modelserver {

using namespace std::chrono_literals;

namespace {

using base::jsonReader;

// Podman keeps a machine or two; a list that takes more than this to keep is not one
// it would print, and keeping it would let a broken tool fill the memory with entries
// of two bytes each.
constexpr size_t kMaxKeptBytes = 1024 * 1024;

base::error invalid(std::string_view what) {
  return base::newError(fmt::format("ugyldig JSON: {}", what));
}

}  // namespace

machineList decodeMachineList(std::string_view output) {
  // The same cap as the model server's list: no list of machines comes near it.
  if (output.size() > kMaxModelListBytes) {
    return {{},
            base::newError(
                fmt::format("listen er større enn {} MiB", kMaxModelListBytes / (1024 * 1024)))};
  }
  std::string_view text = base::trim(output);
  if (text.empty() || text == "null") return {};
  jsonReader r(text);
  machineList out;
  base::error typeError;  // the first; Go reports it only when the JSON itself is sound
  auto mismatch = [&](std::string_view what) {
    if (!typeError) typeError = invalid(what);
  };
  size_t kept = 0;
  if (r.enterArray()) {
    std::string key;
    while (r.nextElement()) {
      podmanMachine m;
      kept += sizeof(podmanMachine);
      if (r.enterObject()) {
        while (r.nextMember(key)) {
          if (base::keyIs(key, "name")) {
            size_t room = kept < kMaxKeptBytes ? kMaxKeptBytes - kept : 0;
            switch (r.readAtMost(m.Name, room)) {
              case jsonReader::fit::stored:
                break;
              case jsonReader::fit::wrongType:
                mismatch("«Name» er ikke tekst");
                break;
              case jsonReader::fit::tooLong:
                return {{}, base::newError("listen er urimelig lang")};
            }
          } else if (base::keyIs(key, "running")) {
            if (!r.read(m.Running)) mismatch("«Running» er ikke sann/usann");
          } else {
            r.skip();
          }
        }
      } else {
        if (r.peek() != jsonReader::kind::null) mismatch("en maskin er ikke et JSON-objekt");
        r.skip();
      }
      kept += m.Name.size();
      if (kept > kMaxKeptBytes) return {{}, base::newError("listen er urimelig lang")};
      out.machines.push_back(std::move(m));
    }
  } else {
    if (r.peek() != jsonReader::kind::null) mismatch("listen er ikke en JSON-liste");
    r.skip();
  }
  if (r.failed()) return {{}, r.err()};
  if (typeError) return {{}, typeError};
  return out;
}

machineList podmanMachines() {
  auto [out, err] = bridge::runQuiet(60s, kPodman, {"machine", "list", "--format", "json"});
  if (err) return {{}, err};
  return decodeMachineList(out);
}

}  // namespace modelserver
