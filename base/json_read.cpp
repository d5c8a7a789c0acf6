#include "base/json_read.hpp"

#include <sstream>

#include "base/text.hpp"

namespace base {

jsonValue readJsonValue(std::string_view text) {
  jsonValue out;
  try {
    std::istringstream in{std::string(text)};
    in >> out.value;
  } catch (const nlohmann::json::exception& e) {
    out.err = newError(fmt::format("ugyldig JSON: {}", e.what()));
  }
  return out;
}

const nlohmann::json* memberNoCase(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!found && toLower(it.key()) == key) found = &it.value();
  }
  return found;
}

}  // namespace base
