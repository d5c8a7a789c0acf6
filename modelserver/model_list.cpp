#include "modelserver/model_list.hpp"

#include "base/json_read.hpp"

namespace modelserver {

namespace {

using base::memberNoCase;
using json = nlohmann::json;

base::error typeError(std::string_view what) {
  return base::newError(fmt::format("uventet svar fra Ollama: {}", what));
}

}  // namespace

decodedModelList decodeModelList(std::string_view body) {
  decodedModelList out;
  base::jsonValue parsed = base::readJsonValue(body);
  if (parsed.err) return {{}, parsed.err};
  const json& doc = parsed.value;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return {{}, typeError("listen over modeller er ikke et JSON-objekt")};
  const json* models = memberNoCase(doc, "models");
  if (!models || models->is_null()) return out;
  if (!models->is_array()) return {{}, typeError("«models» er ikke en liste")};
  for (const json& entry : *models) {
    modelEntry m;
    if (entry.is_object()) {
      if (!base::readMember(entry, "name", m.Name)) return {{}, typeError("«name» er ikke tekst")};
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
