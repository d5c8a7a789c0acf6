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

namespace {

template <class T, class IsType>
bool readTyped(const nlohmann::json& object, std::string_view key, T& out, IsType isType) {
  const nlohmann::json* value = memberNoCase(object, key);
  if (!value || value->is_null()) return true;
  if (!isType(*value)) return false;
  out = value->get<T>();
  return true;
}

}  // namespace

bool readMember(const nlohmann::json& object, std::string_view key, std::string& out) {
  return readTyped(object, key, out, [](const nlohmann::json& v) { return v.is_string(); });
}

bool readMember(const nlohmann::json& object, std::string_view key, bool& out) {
  return readTyped(object, key, out, [](const nlohmann::json& v) { return v.is_boolean(); });
}

}  // namespace base
