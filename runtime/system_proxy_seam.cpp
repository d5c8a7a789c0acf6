// Built everywhere but on a Mac (see runtime/CMakeLists.txt), where the settings come
// from SystemConfiguration instead. A seam for the end-to-end tests: Linux has no such
// settings, so they give the dictionary SCDynamicStoreCopyProxies would give as a JSON
// file named by kSystemProxySeam (proxy_dictionary_file.hpp).
#include <cstdlib>

#include "runtime/mac_proxy_settings.hpp"
#include "runtime/proxy_dictionary_file.hpp"
#include "texts/texts.hpp"

namespace runtime {

macProxyDictionary readMacProxyDictionary() {
  const char* path = std::getenv(kSystemProxySeam);
  if (!path || !*path) return {};
  return readProxyDictionaryFile(path);
}

autoConfigAnswer autoConfigProxy(const base::systemProxySettings&, std::string_view) {
  return {"", base::newError(texts::pacOnlyOnMac())};
}

}  // namespace runtime
