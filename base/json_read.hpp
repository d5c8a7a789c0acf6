// Reading JSON records the way the launcher's peers (written in Go) write them: keys
// matched without regard to case, unknown keys ignored, nothing thrown.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace base {

struct [[nodiscard]] jsonValue {
  nlohmann::json value;
  error err;
};

// One JSON value from the start of `text`; whatever follows it is not looked at.
jsonValue readJsonValue(std::string_view text);

// The member named `key` (lower case), an exact match first; nullptr when absent.
const nlohmann::json* memberNoCase(const nlohmann::json& object, std::string_view key);

// Reads the member `key` of `object` into `out` as Go decodes a record field: absent or
// null leaves `out` as it is; false when the value is of another type.
bool readMember(const nlohmann::json& object, std::string_view key, std::string& out);
bool readMember(const nlohmann::json& object, std::string_view key, bool& out);

}  // namespace base
