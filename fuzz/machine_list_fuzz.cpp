// The container tool's list of machines, from whatever it printed: the decoder must not
// crash, must keep its memory bounded (the run's RSS limit) and must give only what the
// text can hold: names in valid UTF-8 and no more machines than the text has room for.
//
// fuzz: -max_len=65536

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "modelserver/podman_machines.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  modelserver::machineList d = modelserver::decodeMachineList(output);
  if (d.err) {
    if (d.err.message().empty() || !d.machines.empty()) std::abort();
    if (base::toValidUtf8(d.err.message()) != d.err.message()) std::abort();
    return 0;
  }
  // Each machine takes at least "{}" or "null" and a comma.
  if (d.machines.size() > size / 2) std::abort();
  for (const modelserver::podmanMachine& m : d.machines) {
    if (base::toValidUtf8(m.Name) != m.Name) std::abort();
    if (m.Name.size() > 3 * size) std::abort();
  }
  return 0;
}
