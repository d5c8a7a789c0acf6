// Built everywhere but on a Mac (see runtime/CMakeLists.txt), where the settings come
// from CFPreferences instead. A test seam: the tests give the keys a configuration
// profile would set as a JSON object in a file, texts as JSON strings, and the keys the
// user set with `defaults write` in its object "defaults write"; the layers are merged
// as on a Mac.
#include <cstdlib>

#include "base/json_read.hpp"
#include "runtime/it_settings.hpp"
#include "runtime/seam_file.hpp"
#include "texts/texts.hpp"

namespace runtime {

namespace {

constexpr const char* kUsersOwnLayer = "defaults write";

itValue readValue(base::jsonReader& r) {
  itValue v;
  if (r.peek() == base::jsonReader::kind::text) {
    v.isText = r.read(v.text);
  } else {
    r.skip();
  }
  return v;
}

// One member of a layer's object: either key into its place of `language` or `folder`.
void readKey(base::jsonReader& r, const std::string& key, std::optional<itValue> keyLayers::*layer,
             keyLayers& language, keyLayers& folder) {
  if (key == kLanguageKey) {
    language.*layer = readValue(r);
  } else if (key == kPackageFolderKey) {
    folder.*layer = readValue(r);
  } else {
    r.skip();
  }
}

}  // namespace

itValues readItValues() {
  const char* path = std::getenv(kManagedPreferencesSeam);
  if (!path || !*path) return {};
  keyLayers language, folder;
  // Keys are matched exactly, as CFPreferences matches them.
  if (base::error e = readSeamObject(
          path, texts::notASettingsFile(path), [&](base::jsonReader& r, const std::string& key) {
            if (key != kUsersOwnLayer) {
              readKey(r, key, &keyLayers::forcedByProfile, language, folder);
            } else if (r.enterObject()) {
              for (std::string inner; r.nextMember(inner);)
                readKey(r, inner, &keyLayers::usersOwn, language, folder);
            } else {
              r.skip();
            }
          }))
    return {.err = e};
  return {.language = valueOfKey(language), .packageFolder = valueOfKey(folder)};
}

}  // namespace runtime
