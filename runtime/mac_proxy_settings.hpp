// The Mac's proxy settings as the host gives them, read in one file per platform: on a
// Mac from SystemConfiguration, with CFNetwork running an auto-configuration script;
// elsewhere from a test seam.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/system_proxy.hpp"

namespace runtime {

struct [[nodiscard]] macProxyDictionary {
  std::optional<base::proxyDictionary> dictionary{};  // none when no proxy is set at all
  base::error err{};
};
// What SCDynamicStoreCopyProxies gives. Elsewhere, for tests only, the same dictionary
// from a JSON file named by kSystemProxySeam (see system_proxy_seam.cpp).
macProxyDictionary readMacProxyDictionary();

// The test seam's variable; the Mac build never reads it.
inline constexpr const char* kSystemProxySeam = "FJT_TEST_SYSTEM_PROXY";

// How long an auto-configuration script may take to be fetched and run for one URL.
inline constexpr double kAutoConfigSeconds = 10.0;

struct [[nodiscard]] autoConfigAnswer {
  std::string proxy{};  // "http://host:port", or "" for DIRECT
  base::error err{};    // the script could not be fetched or run
};
// The auto-configuration's answer for `url`: DIRECT, or the first HTTP or HTTPS proxy
// it names. Only a Mac can run the script; elsewhere this is an error.
autoConfigAnswer autoConfigProxy(const base::systemProxySettings& settings, std::string_view url);

}  // namespace runtime
