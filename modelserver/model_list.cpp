#include "modelserver/model_list.hpp"

#include "base/json_read.hpp"
#include "modelserver/ollama_client.hpp"

namespace modelserver {

namespace {

using base::jsonReader;

// The server lists a few dozen models with short names; a list that takes more than
// this to keep is not one it would send, and keeping it would let whatever answers on
// the port fill the memory with entries of two bytes each.
constexpr size_t kMaxKeptBytes = 1024 * 1024;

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
  modelList list;
  base::error typeError;  // the first; Go reports it only when the JSON itself is sound
  auto mismatch = [&](std::string_view what) {
    if (!typeError) typeError = unexpected(what);
  };
  size_t kept = 0;
  std::string key;
  if (r.enterObject()) {
    while (r.nextMember(key)) {
      if (!base::keyIs(key, "models")) {
        r.skip();
        continue;
      }
      // A later "models" replaces an earlier one, and null empties the list.
      list.Models.clear();
      kept = 0;
      if (!r.enterArray()) {
        if (r.peek() != jsonReader::kind::null) mismatch("«models» er ikke en liste");
        r.skip();
        continue;
      }
      while (r.nextElement()) {
        modelEntry m;
        kept += sizeof(modelEntry);
        if (r.enterObject()) {
          while (r.nextMember(key)) {
            if (!base::keyIs(key, "name")) {
              r.skip();
              continue;
            }
            size_t room = kept < kMaxKeptBytes ? kMaxKeptBytes - kept : 0;
            switch (r.readAtMost(m.Name, room)) {
              case jsonReader::fit::stored:
                break;
              case jsonReader::fit::wrongType:
                mismatch("«name» er ikke tekst");
                break;
              case jsonReader::fit::tooLong:
                return {{}, unexpected("listen over modeller er urimelig lang")};
            }
          }
        } else {
          if (r.peek() != jsonReader::kind::null) mismatch("en modell er ikke et JSON-objekt");
          r.skip();
        }
        kept += m.Name.size();
        if (kept > kMaxKeptBytes) return {{}, unexpected("listen over modeller er urimelig lang")};
        list.Models.push_back(std::move(m));
      }
    }
  } else {
    if (r.peek() != jsonReader::kind::null) {
      mismatch("listen over modeller er ikke et JSON-objekt");
    }
    r.skip();
  }
  if (r.failed()) return {{}, r.err()};
  if (typeError) return {{}, typeError};
  return {std::move(list), {}};
}

bool namesModel(std::string_view name, std::string_view model) {
  if (name.substr(0, model.size()) != model) return false;
  return name.size() == model.size() || name[model.size()] == ':';
}

}  // namespace modelserver
