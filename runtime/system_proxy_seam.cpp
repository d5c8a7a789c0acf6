// Built everywhere but on a Mac (see runtime/CMakeLists.txt), where the settings come
// from SystemConfiguration instead. A test seam: the tests run on Linux, which has no
// such settings, so they give the dictionary SCDynamicStoreCopyProxies would give as a
// JSON file, same keys, numbers as numbers, ExceptionsList an array of texts.
#include <cstdlib>

#include "base/json_read.hpp"
#include "runtime/mac_proxy_settings.hpp"
#include "runtime/seam_file.hpp"
#include "texts/texts.hpp"

namespace runtime {

namespace {

base::proxySettingValue readValue(base::jsonReader& r) {
  using kind = base::proxySettingValue::kind;
  base::proxySettingValue v;
  switch (r.peek()) {
    case base::jsonReader::kind::number:
      v.type = r.read(v.number) ? kind::number : kind::other;
      break;
    case base::jsonReader::kind::text:
      v.type = r.read(v.text) ? kind::text : kind::other;
      break;
    case base::jsonReader::kind::array:
      v.type = kind::list;
      r.enterArray();
      while (r.nextElement()) {
        std::string element;
        if (r.peek() == base::jsonReader::kind::text && r.read(element)) {
          v.list.push_back(std::move(element));
        } else {
          r.skip();
          ++v.otherElements;
        }
      }
      break;
    default:
      r.skip();
  }
  return v;
}

}  // namespace

macProxyDictionary readMacProxyDictionary() {
  const char* path = std::getenv(kSystemProxySeam);
  if (!path || !*path) return {};
  base::proxyDictionary d;
  // The Mac's keys are matched exactly, as a CFDictionary matches them.
  if (base::error e = readSeamObject(
          path, texts::notAProxySettingsFile(path),
          [&](base::jsonReader& r, const std::string& key) { d[key] = readValue(r); }))
    return {std::nullopt, e};
  return {std::move(d), {}};
}

autoConfigAnswer autoConfigProxy(const base::systemProxySettings&, std::string_view) {
  return {"", base::newError(texts::pacOnlyOnMac())};
}

}  // namespace runtime
