#include "modelserver/model_list.hpp"

#include "base/json_read.hpp"
#include "modelserver/bounded_list.hpp"
#include "modelserver/ollama_client.hpp"
#include "texts/texts.hpp"

namespace modelserver {

namespace {

using base::jsonReader;

base::error unexpected(std::string_view what) {
  return base::newError(texts::unexpectedFromOllama(what));
}

}  // namespace

decodedModelList decodeModelList(std::string_view body) {
  if (body.size() > kMaxModelListBytes) {
    return {{}, unexpected(texts::modelListTooLarge(kMaxModelListBytes / (1024 * 1024)))};
  }
  jsonReader r(body);
  boundedListReader list(r);
  modelList models;
  auto modelMember = [&](const std::string& key, modelEntry& m) {
    if (base::keyIs(key, "name"))
      return list.readText(m.Name, texts::say(texts::id::modelNameNotText));
    r.skip();
    return true;
  };
  std::string key;
  if (r.enterObject()) {
    while (r.nextMember(key)) {
      if (!base::keyIs(key, "models")) {
        r.skip();
        continue;
      }
      // A later "models" replaces an earlier one, and null empties the list.
      models.Models.clear();
      list.restart();
      if (!r.enterArray()) {
        if (r.peek() != jsonReader::kind::null) list.mismatch(texts::say(texts::id::modelsNotList));
        r.skip();
        continue;
      }
      if (!list.readEntries(models.Models, texts::say(texts::id::modelNotObject), modelMember))
        return {{}, unexpected(texts::modelListTooLong())};
    }
  } else {
    if (r.peek() != jsonReader::kind::null) {
      list.mismatch(texts::say(texts::id::modelListNotObject));
    }
    r.skip();
  }
  if (r.failed()) return {{}, r.err()};
  if (!list.firstMismatch().empty()) return {{}, unexpected(list.firstMismatch())};
  return {std::move(models), {}};
}

bool namesModel(std::string_view name, std::string_view model) {
  if (name.substr(0, model.size()) != model) return false;
  return name.size() == model.size() || name[model.size()] == ':';
}

}  // namespace modelserver
