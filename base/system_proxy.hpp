// The proxy of the Mac's network settings (System Settings › Network, or the school's
// device management): the dictionary SystemConfiguration gives, checked entry by
// entry, and the choice it makes for a URL by the Mac's own exception rules, which are
// not NO_PROXY's. Reading the dictionary is the host's business (runtime/); what is
// decided from it lives here, so that it is the same on every platform and tested.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/proxy.hpp"

namespace base {

// One value of the dictionary as it was found. Texts are UTF-8; a list keeps its texts
// and counts the elements of another kind.
struct proxySettingValue {
  enum class kind { number, text, list, other };
  kind type = kind::other;
  int64_t number = 0;
  std::string text{};
  std::vector<std::string> list{};
  size_t otherElements = 0;
};
// Keyed as SCDynamicStoreCopyProxies keys it: "HTTPEnable", "HTTPSProxy", ...
using proxyDictionary = std::map<std::string, proxySettingValue, std::less<>>;

// More exceptions than a school's list holds are cut here: each goes into NO_PROXY
// for the downloading commands, whose environment must stay far below the system's
// limit for a command line and its environment.
inline constexpr size_t kMaxProxyExceptions = 200;
// The longest name DNS allows.
inline constexpr size_t kMaxProxyHostBytes = 253;
// Far more than any school's auto-configuration script; a longer one is not run.
inline constexpr size_t kMaxAutoConfigScriptBytes = 1024 * 1024;

// A proxy server the settings name, ready to use.
struct proxyServer {
  std::string url{};    // "http://[user:password@]host:port"
  std::string shown{};  // the same without user name and password, for the log
};

struct systemProxySettings {
  std::optional<proxyServer> http{};   // for http URLs
  std::optional<proxyServer> https{};  // for https URLs
  // The exception list, lower-cased, each entry one the rules can read; in the order given.
  std::vector<std::string> exceptions{};
  bool excludeSimpleHostnames = false;  // names without a dot go direct
  // A proxy auto-configuration script: at this address, written into the settings
  // themselves (ProxyAutoConfigJavaScript, as device management may give it), or found on
  // the network (WPAD).
  bool autoConfig = false;
  std::string autoConfigUrl{};
  std::string autoConfigScript{};
  bool autoDiscovery = false;

  bool anyProxy() const { return http || https || autoConfig || autoDiscovery; }
};

struct settingsReading {
  systemProxySettings settings{};
  // What could not be used, one short line each, in Norwegian. Never a value from the
  // settings: a host text may hold a password.
  std::vector<std::string> problems{};
};
settingsReading readProxySettings(const proxyDictionary& dictionary);

// Whether the Mac's exception rules send `u` direct: "*.skole.no" and ".skole.no" hold
// the domain and its subdomains, a bare name only itself, "10.0.0.0/8" and "169.254/16"
// the addresses in that network, an address itself however it is written; with
// excludeSimpleHostnames, names without a dot. "*" holds every host.
bool excludedByExceptions(const urlParts& u, const systemProxySettings& s);

// The proxy for `url` from the settings' fixed servers, or "" for direct. Never a proxy
// for loopback; an exception always wins. Auto-configuration is not evaluated here:
// only a Mac can run its script.
std::string proxyFor(std::string_view url, const systemProxySettings& s);

// The variables a downloading command gets so that it, and through Podman's machine
// the container, goes through the same proxy: HTTP_PROXY, HTTPS_PROXY and NO_PROXY and
// their lower-case forms. NO_PROXY holds the exceptions in the form Go reads (a Mac
// "*.skole.no" or bare name becomes "skole.no", "169.254/16" becomes
// "169.254.0.0/16"), then localhost,127.0.0.1. The proxies' user information is
// percent-encoded (proxyValueForChildren), as a child's URL parser needs it. Empty when
// the settings give no proxy.
std::vector<std::pair<std::string, std::string>> proxyVariables(const systemProxySettings& s,
                                                                std::string_view httpProxy,
                                                                std::string_view httpsProxy);

// A proxy URL as the log shows it: without user name and password, that is without
// everything between "://" (or the start) and the value's last '@'.
std::string withoutCredentials(std::string_view proxyUrl);

}  // namespace base
