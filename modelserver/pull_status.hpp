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
// The same into `out`, as into a fresh pullStatus but reusing the storage of its texts,
// which saves an allocation on each of a download's many lines; false (and `out` of no
// use) when the line does not decode.
bool decodePullStatus(std::string_view line, pullStatus& out);

// The two readers decodePullStatus chooses between, for the tests that hold them to the
// same answers.
namespace detail {

// The reader of the flat lines the server writes: "unsure" for anything it does not
// read itself, which then goes to the general reader.
enum class flatOutcome { decoded, undecodable, unsure };
flatOutcome readFlatLine(std::string_view line, pullStatus& out);

// The general reader, for any line at all.
std::optional<pullStatus> readAnyLine(std::string_view line);

}  // namespace detail

}  // namespace modelserver
