// What the teacher is told when the server would not load the model: the page is open
// by then, but it will get no answers until this is put right.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "modelserver/machine_memory.hpp"

namespace launcher {

// The dialog text for a refused load, or nothing when `err` is not one.
std::optional<std::string> modelLoadDialogText(const base::error& err);

// The server refused the load for want of memory (a CPU-only machine too small).
bool isMemoryRefusal(const base::error& err);

// What a memory refusal tells: the commands that give the machine `machineMiB`.
std::string memoryDialogText(int64_t machineMiB = modelserver::kMachineMemoryMiB);

}  // namespace launcher
