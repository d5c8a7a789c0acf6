// One line of the model server's download stream, decoded strictly: a field of the
// wrong type makes the whole line undecodable, as Go's decoder on the other side
// would have it. Keys match without regard to case; unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace modelserver {

struct pullStatus {
  std::string status;
  std::string error;
  int64_t total = 0;
  int64_t completed = 0;
};

// Empty when the line is not a JSON value of the expected shape.
std::optional<pullStatus> decodePullStatus(std::string_view line);

}  // namespace modelserver
