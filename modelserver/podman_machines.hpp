#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "modelserver/podman_release.hpp"

namespace modelserver {

struct podmanMachine {
  std::string Name;
  bool Running = false;
  // Bytes as decimal text, as the tool prints it ("2147483648"); "" when not given.
  std::string Memory;
  // "qemu", "applehv" or "libkrun": the provider that runs it; "" when not given.
  std::string VMType;
};

struct [[nodiscard]] machineList {
  std::vector<podmanMachine> machines;
  base::error err;
};

// The container tool's virtual machines ("podman machine list --format json"), of
// every provider, in the form `release` takes; an unknown release gets the plain form.
machineList podmanMachines(const podmanRelease& release = {});

// The list's text as the tool prints it; empty or "null" is no machine at all.
machineList decodeMachineList(std::string_view output);

// Whether any of them runs.
bool anyRunning(const std::vector<podmanMachine>& machines);

}  // namespace modelserver
