// Built everywhere but on a Mac (see runtime/CMakeLists.txt), where the settings come
// from CFPreferences instead. A test seam: the tests give the keys a configuration
// profile would set as a JSON object in a file, texts as JSON strings; every value
// counts as set by a profile.
#include <cstdlib>

#include "base/json_read.hpp"
#include "runtime/it_settings.hpp"
#include "runtime/seam_file.hpp"
#include "texts/texts.hpp"

namespace runtime {

namespace {

itValue readValue(base::jsonReader& r) {
  itValue v;
  v.managed = true;
  if (r.peek() == base::jsonReader::kind::text) {
    v.isText = r.read(v.text);
  } else {
    r.skip();
  }
  return v;
}

}  // namespace

itValues readItValues() {
  const char* path = std::getenv(kManagedPreferencesSeam);
  if (!path || !*path) return {};
  itValues out;
  // Keys are matched exactly, as CFPreferences matches them.
  if (base::error e = readSeamObject(path, texts::notASettingsFile(path),
                                     [&](base::jsonReader& r, const std::string& key) {
                                       if (key == kLanguageKey) {
                                         out.language = readValue(r);
                                       } else if (key == kPackageFolderKey) {
                                         out.packageFolder = readValue(r);
                                       } else {
                                         r.skip();
                                       }
                                     }))
    return {.err = e};
  return out;
}

}  // namespace runtime
