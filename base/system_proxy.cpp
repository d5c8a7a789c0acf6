#include "base/system_proxy.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/proxy_hosts.hpp"
#include "base/punycode.hpp"
#include "base/text.hpp"
#include "texts/texts.hpp"

namespace base {

namespace {

using kind = proxySettingValue::kind;

const proxySettingValue* find(const proxyDictionary& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

// An Enable key: 1 (any number but 0) turns the entry on; anything but a number is
// read as off, and said.
bool enabled(const proxyDictionary& d, std::string_view key, std::vector<std::string>& problems) {
  const proxySettingValue* v = find(d, key);
  if (!v) return false;
  if (v->type != kind::number) {
    problems.push_back(texts::settingNotNumber(key));
    return false;
  }
  return v->number != 0;
}

// Bytes that would break a variable, a NO_PROXY list or a URL, or hide in a log line.
bool printableWord(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b != 0x7f && b != ',';
  });
}

bool hostNameCharacters(std::string_view host) {
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

// A user name and password as a person types them: any character but a control byte,
// '@', '/', '?' and '#' included; the value is split by its last '@' and a child gets
// them percent-encoded.
bool credentialCharacters(std::string_view s) {
  return !s.empty() && s.size() <= 256 && std::all_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b != 0x7f;
  });
}

struct hostAndPort {
  std::string host;  // lower case, ASCII; IPv6 without brackets
  bool v6 = false;
  std::string port;  // as written, or empty
};

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address; nothing when the
// host is no name or address a proxy could have.
std::optional<hostAndPort> readHostAndPort(std::string_view text) {
  // A control byte has no place in a host, bracketed or not: a NUL would end the text
  // the address parser sees and pass the rest on into the children's variables.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
      }))
    return std::nullopt;
  hostAndPort out;
  std::string_view host = text;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      out.port = std::string(rest.substr(1));
    }
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos &&
                                            text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    out.port = std::string(text.substr(colon + 1));
  }
  if (host.empty() || host.size() > kMaxProxyHostBytes) return std::nullopt;
  // Whatever follows the host's colon must be a port: "user:password@host" is no host.
  if (!out.port.empty() &&
      !std::all_of(out.port.begin(), out.port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (std::optional<ipAddress> a = parseIpAddress(host)) {
    out.host = std::string(host);
    out.v6 = host.find(':') != std::string_view::npos;
    return out;
  }
  out.host = asciiHostName(host);
  if (out.host.size() > kMaxProxyHostBytes || !hostNameCharacters(out.host) ||
      out.host.find_first_not_of('.') == std::string::npos)
    return std::nullopt;
  return out;
}

std::optional<int> portNumber(std::string_view text) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int port = 0;
  for (char c : text) port = port * 10 + (c - '0');
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// One fixed proxy: HTTPEnable, HTTPProxy, HTTPPort (or the HTTPS ones). The host may
// also be written as a URL, "http://user:password@host", the one way a password can
// be in it.
std::optional<proxyServer> readServer(const proxyDictionary& d, std::string_view prefix,
                                      std::vector<std::string>& problems) {
  const std::string enableKey = fmt::format("{}Enable", prefix);
  const std::string hostKey = fmt::format("{}Proxy", prefix);
  const std::string portKey = fmt::format("{}Port", prefix);
  if (!enabled(d, enableKey, problems)) return std::nullopt;
  auto refuse = [&problems](std::string why) {
    problems.push_back(std::move(why));
    return std::nullopt;
  };
  const proxySettingValue* hostValue = find(d, hostKey);
  if (!hostValue || (hostValue->type == kind::text && trim(hostValue->text).empty()))
    return refuse(texts::settingOnButMissing(enableKey, hostKey));
  if (hostValue->type != kind::text) return refuse(texts::settingNotText(hostKey));

  std::string_view text = hostValue->text;
  std::string credentials;
  if (size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    if (toLower(text.substr(0, scheme)) != "http")
      return refuse(texts::settingNotHttpAddress(hostKey));
    text.remove_prefix(scheme + 3);
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (size_t at = text.rfind('@'); at != std::string_view::npos) {
      credentials = std::string(text.substr(0, at));
      text.remove_prefix(at + 1);
      if (!credentialCharacters(credentials)) return refuse(texts::settingBadCredentials(hostKey));
    }
  }
  std::optional<hostAndPort> hp = readHostAndPort(text);
  if (!hp) return refuse(texts::settingBadHost(hostKey));

  std::optional<int> port;
  if (const proxySettingValue* portValue = find(d, portKey)) {
    if (portValue->type != kind::number) return refuse(texts::settingNotNumber(portKey));
    if (portValue->number >= 1 && portValue->number <= 65535)
      port = static_cast<int>(portValue->number);
  } else if (!hp->port.empty()) {
    port = portNumber(hp->port);
  } else {
    return refuse(texts::settingMissing(portKey));
  }
  if (!port) return refuse(texts::settingBadPort(portKey));

  const std::string hostPort =
      fmt::format("{}:{}", hp->v6 ? "[" + hp->host + "]" : hp->host, *port);
  return proxyServer{
      .url = "http://" + (credentials.empty() ? "" : credentials + "@") + hostPort,
      .shown = "http://" + hostPort,
  };
}

std::vector<std::string> readExceptions(const proxyDictionary& d,
                                        std::vector<std::string>& problems) {
  std::vector<std::string> kept;
  const proxySettingValue* v = find(d, "ExceptionsList");
  if (!v) return kept;
  if (v->type != kind::list) {
    problems.push_back(texts::exceptionsNotList());
    return kept;
  }
  size_t unusable = v->otherElements, beyond = 0;
  for (const std::string& raw : v->list) {
    std::string_view entry = trim(raw);
    if (entry.empty()) continue;
    if (entry.size() > kMaxProxyHostBytes || !printableWord(entry)) {
      ++unusable;
    } else if (kept.size() == kMaxProxyExceptions) {
      ++beyond;
    } else {
      kept.push_back(toLower(entry));
    }
  }
  if (unusable > 0) problems.push_back(texts::exceptionsUnusable(unusable));
  if (beyond > 0)
    problems.push_back(texts::exceptionsBeyond(kept.size() + beyond, kMaxProxyExceptions));
  return kept;
}

// "*.name" and ".name" as the name and whether its subdomains count too.
std::pair<std::string, bool> domainOf(std::string_view entry) {
  if (entry.rfind("*.", 0) == 0) return {asciiHostName(entry.substr(2)), true};
  if (entry.rfind('.', 0) == 0) return {asciiHostName(entry.substr(1)), true};
  return {asciiHostName(entry), false};
}

std::string_view withoutBrackets(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') return s.substr(1, s.size() - 2);
  return s;
}

// A Mac exception as a NO_PROXY entry Go reads alike, or "" when Go has no such form.
// Go's "name" holds its subdomains too: for a bare Mac name that is a little more than
// the Mac sends direct, which suits a host the proxy could not reach anyway.
std::string asNoProxyEntry(std::string_view entry) {
  if (entry == "*") return "*";
  if (entry.find('/') != std::string_view::npos) {
    std::optional<ipNetwork> net = parseShortNetwork(entry);
    return net ? networkText(*net) : "";
  }
  if (parseIpAddress(withoutBrackets(entry))) return std::string(withoutBrackets(entry));
  return domainOf(entry).first;
}

}  // namespace

settingsReading readProxySettings(const proxyDictionary& d) {
  settingsReading r;
  systemProxySettings& s = r.settings;
  s.http = readServer(d, "HTTP", r.problems);
  s.https = readServer(d, "HTTPS", r.problems);
  s.exceptions = readExceptions(d, r.problems);
  s.excludeSimpleHostnames = enabled(d, "ExcludeSimpleHostnames", r.problems);
  if (enabled(d, "ProxyAutoConfigEnable", r.problems)) {
    const proxySettingValue* url = find(d, "ProxyAutoConfigURLString");
    // The script itself may stand in the settings instead of its address (macOS 10.7 and
    // later: kSCPropNetProxiesProxyAutoConfigJavaScript); CFNetwork runs either.
    const proxySettingValue* script = find(d, "ProxyAutoConfigJavaScript");
    const bool haveUrl = url && url->type == kind::text && !url->text.empty();
    const bool haveScript = script && script->type == kind::text && !script->text.empty();
    if (haveUrl) {
      if (url->text.size() > 2048 || !printableWord(url->text)) {
        r.problems.push_back(texts::pacUrlInvalid());
      } else {
        s.autoConfig = true;
        s.autoConfigUrl = url->text;
      }
    } else if (haveScript) {
      if (script->text.size() > kMaxAutoConfigScriptBytes) {
        r.problems.push_back(texts::pacScriptTooLong());
      } else {
        s.autoConfig = true;
        s.autoConfigScript = script->text;
      }
    } else {
      r.problems.push_back(texts::pacOnButMissing());
    }
  }
  s.autoDiscovery = enabled(d, "ProxyAutoDiscoveryEnable", r.problems);
  return r;
}

bool excludedByExceptions(const urlParts& u, const systemProxySettings& s) {
  const std::string host = asciiHostName(u.host);
  const std::optional<ipAddress> hostAddress = parseIpAddress(host);
  if (s.excludeSimpleHostnames && !hostAddress && host.find('.') == std::string::npos) return true;
  for (const std::string& entry : s.exceptions) {
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      std::optional<ipNetwork> net = parseShortNetwork(entry);
      if (net && hostAddress && net->contains(*hostAddress)) return true;
      continue;
    }
    if (std::optional<ipAddress> a = parseIpAddress(withoutBrackets(entry))) {
      if (hostAddress && *a == *hostAddress) return true;
      continue;
    }
    auto [name, subdomains] = domainOf(entry);
    if (name.empty()) continue;
    if (host == name) return true;
    if (subdomains && host.size() > name.size() &&
        host.compare(host.size() - name.size(), name.size(), name) == 0 &&
        host[host.size() - name.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string proxyFor(std::string_view url, const systemProxySettings& s) {
  std::optional<urlParts> u = proxiableUrl(url);
  if (!u) return {};
  const std::optional<proxyServer>& server = u->scheme == "https"  ? s.https
                                             : u->scheme == "http" ? s.http
                                                                   : std::nullopt;
  if (!server || excludedByExceptions(*u, s)) return {};
  return server->url;
}

std::vector<std::pair<std::string, std::string>> proxyVariables(const systemProxySettings& s,
                                                                std::string_view httpProxy,
                                                                std::string_view httpsProxy) {
  std::vector<std::pair<std::string, std::string>> vars;
  if (httpProxy.empty() && httpsProxy.empty()) return vars;
  std::vector<std::string> noProxy;
  for (const std::string& entry : s.exceptions) {
    std::string converted = asNoProxyEntry(entry);
    if (!converted.empty()) noProxy.push_back(std::move(converted));
  }
  noProxy.emplace_back("localhost");
  noProxy.emplace_back("127.0.0.1");
  const std::string noProxyText = join(noProxy, ",");
  auto both = [&vars](const char* upper, const char* lower, const std::string& value) {
    if (value.empty()) return;
    vars.emplace_back(upper, value);
    vars.emplace_back(lower, value);
  };
  // The settings keep a password as it was typed; a child reads the value as a URL.
  both("HTTP_PROXY", "http_proxy", proxyValueForChildren(httpProxy));
  both("HTTPS_PROXY", "https_proxy", proxyValueForChildren(httpsProxy));
  both("NO_PROXY", "no_proxy", noProxyText);
  return vars;
}

std::string withoutCredentials(std::string_view proxyUrl) {
  return splitProxyValue(proxyUrl).address;
}

}  // namespace base
