// Which proxy a request goes through, decided the way Go's net/http does it from the
// environment. libcurl's own rules differ (it would proxy loopback, and it ignores an
// upper-case HTTP_PROXY), so the client asks this instead, for every hop of a
// redirect chain, and tells libcurl the answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

struct proxyEnvironment {
  std::string httpProxy{};   // HTTP_PROXY, else http_proxy
  std::string httpsProxy{};  // HTTPS_PROXY, else https_proxy
  std::string noProxy{};     // NO_PROXY, else no_proxy

  static proxyEnvironment fromEnvironment();
};

// The parts of a URL the proxy choice depends on, read by libcurl's own URL parser so
// that they name the host libcurl will connect to. All empty when libcurl cannot read
// the URL (it would then not connect either).
struct urlParts {
  std::string scheme{};  // lower case
  std::string host{};    // lower case, IPv6 without brackets or zone
  std::string port{};    // explicit or the scheme's default
};
urlParts parseUrl(std::string_view url);

// The URL's parts when a proxy may carry it at all: libcurl reads it, it names a host,
// and that host (as written or percent-decoded) is not this machine's loopback.
std::optional<urlParts> proxiableUrl(std::string_view url);

// Whether NO_PROXY, as Go reads it, sends the URL direct.
bool excludedByNoProxy(const urlParts& u, std::string_view noProxy);

// The proxy URL for `url`, or "" for a direct connection. Never a proxy for
// localhost or a loopback address.
std::string proxyFor(std::string_view url, const proxyEnvironment& env);

// A proxy value as a person writes it ("http://elev:hemme#lig@proxy:3128", "proxy:3128"),
// split once by one rule into what libcurl and a child each take. A typed password
// makes it no URL: '#', '/', '?' or '@' in it would end the authority for a URL parser.
// The rule, which never reads a character of the user information as a delimiter:
//   - the scheme is the leading letters, digits, '+', '-', '.' before "://", if any;
//   - the user information ends at the LAST '@' after the scheme: a host and port never
//     hold one, and a proxy's value has no use for a path, so every '@' but the host's
//     own belongs to the password; everything from "://" (or the start) up to it is the
//     user information, whatever it holds;
//   - the user ends at its first ':' (a user name that holds one writes it "%3A"), the
//     password is all that follows;
//   - both are percent-decoded where a '%' is followed by two hex digits; any other '%'
//     stands for itself, as a person types it (a '%' before two hex digits is "%25").
struct proxyValueParts {
  // The value without its user information: "http://proxy:3128". What libcurl's
  // CURLOPT_PROXY gets and the log shows.
  std::string address{};
  bool hasUserInfo = false;
  std::string user{};      // percent-decoded
  std::string password{};  // percent-decoded
  // The user information exactly as it stands in the value, for removing it from texts.
  std::string userInfoAsWritten{};
};
proxyValueParts splitProxyValue(std::string_view value);

// The value as a child reads it (Go's url.Parse, for Podman and Ollama): a scheme
// ("http://" when none was written) and the user information percent-encoded, so that
// '#', '/', '?', '@', '%' and blanks in a password mean themselves. A value without user
// information is returned as it is.
std::string proxyValueForChildren(std::string_view value);

// The one removal of proxy credentials from a text that came back from libcurl or from
// a child: every form in which each of `proxyValues` may carry its user information
// (as written, percent-encoded for a child) is taken out with its '@', and each form of
// the password left anywhere else becomes "***". A text holding none is returned as it is.
std::string withoutProxyCredentials(std::string_view text,
                                    const std::vector<std::string>& proxyValues);

// The proxy values a child started now may hold: this process's proxy variables (either
// case, ALL_PROXY too) and those of `additions`, the variables it gets on top.
std::vector<std::string> proxyValuesOfChild(
    const std::vector<std::pair<std::string, std::string>>& additions);

}  // namespace base
