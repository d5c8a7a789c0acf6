#include "modelserver/model_list.hpp"

#include <nlohmann/json.hpp>

#include <sstream>

#include "base/text.hpp"

namespace modelserver {

namespace {

using json = nlohmann::json;

const json* memberNoCase(const json& object, std::string_view key) {
  const json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) return &it.value();  // an exact match wins, as in Go
    if (!found && base::toLower(it.key()) == key) found = &it.value();
  }
  return found;
}

base::error typeError(std::string_view what) {
  return base::newError(fmt::format("uventet svar fra Ollama: {}", what));
}

}  // namespace

decodedModelList decodeModelList(std::string_view body) {
  decodedModelList out;
  json doc;
  try {
    std::istringstream in{std::string(body)};
    in >> doc;  // one value; trailing data is left alone
  } catch (const json::exception& e) {
    out.err = base::newError(fmt::format("uleselig svar fra Ollama: {}", e.what()));
    return out;
  }
  if (doc.is_null()) return out;
  if (!doc.is_object()) return {{}, typeError("listen over modeller er ikke et JSON-objekt")};
  const json* models = memberNoCase(doc, "models");
  if (!models || models->is_null()) return out;
  if (!models->is_array()) return {{}, typeError("«models» er ikke en liste")};
  for (const json& entry : *models) {
    modelEntry m;
    if (entry.is_object()) {
      if (const json* name = memberNoCase(entry, "name"); name && !name->is_null()) {
        if (!name->is_string()) return {{}, typeError("«name» er ikke tekst")};
        m.Name = name->get<std::string>();
      }
    } else if (!entry.is_null()) {
      return {{}, typeError("en modell er ikke et JSON-objekt")};
    }
    out.list.Models.push_back(std::move(m));
  }
  return out;
}

bool namesModel(std::string_view name, std::string_view model) {
  if (name.substr(0, model.size()) != model) return false;
  return name.size() == model.size() || name[model.size()] == ':';
}

}  // namespace modelserver
