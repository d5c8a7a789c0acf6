#pragma once

#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace modelserver {

struct podmanMachine {
  std::string Name;
  bool Running = false;
  // Bytes as decimal text, as the tool prints it ("2147483648"); "" when not given.
  std::string Memory;
};

struct [[nodiscard]] machineList {
  std::vector<podmanMachine> machines;
  base::error err;
};

// The container tool's virtual machines ("podman machine list --format json").
machineList podmanMachines();

// The list's text as the tool prints it; empty or "null" is no machine at all.
machineList decodeMachineList(std::string_view output);

}  // namespace modelserver
