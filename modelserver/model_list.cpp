#include "modelserver/model_list.hpp"

#include "base/json_read.hpp"
#include "modelserver/bounded_list.hpp"
#include "modelserver/ollama_client.hpp"

namespace modelserver {

namespace {

using base::jsonReader;

base::error unexpected(std::string_view what) {
  return base::newError(fmt::format("uventet svar fra Ollama: {}", what));
}

}  // namespace

decodedModelList decodeModelList(std::string_view body) {
  if (body.size() > kMaxModelListBytes) {
    return {{},
            unexpected(fmt::format("listen over modeller er større enn {} MiB",
                                   kMaxModelListBytes / (1024 * 1024)))};
  }
  jsonReader r(body);
  boundedListReader list(r);
  modelList models;
  auto modelMember = [&](const std::string& key, modelEntry& m) {
    if (base::keyIs(key, "name")) return list.readText(m.Name, "«name» er ikke tekst");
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
        if (r.peek() != jsonReader::kind::null) list.mismatch("«models» er ikke en liste");
        r.skip();
        continue;
      }
      if (!list.readEntries(models.Models, "en modell er ikke et JSON-objekt", modelMember))
        return {{}, unexpected("listen over modeller er urimelig lang")};
    }
  } else {
    if (r.peek() != jsonReader::kind::null) {
      list.mismatch("listen over modeller er ikke et JSON-objekt");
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
