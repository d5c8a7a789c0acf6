#include "runtime/proxy_in_use.hpp"

#include "base/text.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace runtime {

namespace {

constexpr size_t kMaxLoggedChars = 300;

// A text from outside (a variable, a path) as part of one log line: bounded, and with
// every control character, a line break above all, as a blank.
std::string loggable(std::string_view text) {
  std::string out = base::boundedText(text, kMaxLoggedChars);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

void logSettingsProblem(std::string_view what) {
  logf(texts::proxySettingsUnreadable, loggable(what));
}

std::string shownOrNone(std::string_view proxy) {
  return proxy.empty() ? texts::noProxyForHttps() : base::withoutCredentials(proxy);
}

// The environment's proxies as a child must read them: Go takes a '#' in a typed
// password for the start of a fragment, so a value whose user information a URL cannot
// carry as written is given again, percent-encoded, in both cases of its name. Values a
// child reads as they are stay inherited, untouched.
proxyVariableList reencodedEnvironment(const base::proxyEnvironment& env) {
  proxyVariableList vars;
  auto both = [&vars](const char* upper, const char* lower, const std::string& value) {
    if (value.empty()) return;
    std::string forChildren = base::proxyValueForChildren(value);
    if (forChildren == value) return;
    vars.emplace_back(upper, forChildren);
    vars.emplace_back(lower, std::move(forChildren));
  };
  both("HTTP_PROXY", "http_proxy", env.httpProxy);
  both("HTTPS_PROXY", "https_proxy", env.httpsProxy);
  return vars;
}

}  // namespace

proxySource proxySource::fromHost(macProxyReaders readers) {
  proxySource s;
  s.readers_ = std::move(readers);
  s.environment_ = base::proxyEnvironment::fromEnvironment();
  if (!s.environment_.httpProxy.empty() || !s.environment_.httpsProxy.empty()) {
    s.from_ = origin::environment;
    std::string https = s.environment_.httpsProxy;
    if (!https.empty() && https.find("://") == std::string::npos) https = "http://" + https;
    logf(texts::proxyFromEnvironment, loggable(shownOrNone(https)));
    return s;
  }
  macProxyDictionary read = s.readers_.dictionary();
  if (read.err) {
    // What was there could not be read at all: that one line says it, and no proxy.
    logSettingsProblem(read.err.message());
    return s;
  }
  if (read.dictionary) {
    base::settingsReading r = base::readProxySettings(*read.dictionary);
    for (const std::string& problem : r.problems) logSettingsProblem(problem);
    s.settings_ = std::move(r.settings);
  }
  // Without a proxy nothing is said: that is every start at home.
  if (!s.settings_.anyProxy()) return s;
  s.from_ = origin::macSettings;
  if (s.settings_.autoConfig || s.settings_.autoDiscovery) {
    logf(texts::proxyAutoFromMac, !s.settings_.autoConfig ? texts::proxyDiscovered()
                                  : s.settings_.autoConfigUrl.empty()
                                      ? texts::proxyScriptInSettings()
                                      : base::withoutCredentials(s.settings_.autoConfigUrl));
  } else {
    logf(texts::proxyFromMac, shownOrNone(s.settings_.https ? s.settings_.https->shown : ""));
  }
  return s;
}

std::string proxySource::proxyFor(std::string_view url) const {
  switch (from_) {
    case origin::none:
      return {};
    case origin::environment:
      return base::proxyFor(url, environment_);
    case origin::macSettings:
      break;
  }
  if (!settings_.autoConfig && !settings_.autoDiscovery) return base::proxyFor(url, settings_);
  // Loopback and the exceptions go direct before any script is asked.
  std::optional<base::urlParts> u = base::proxiableUrl(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") ||
      base::excludedByExceptions(*u, settings_) || autoConfigFailed_)
    return {};
  autoConfigAnswer answer = readers_.autoConfig(settings_, url);
  if (answer.err) {
    logSettingsProblem(answer.err.message());
    autoConfigFailed_ = true;
    return {};
  }
  return answer.proxy;
}

proxyVariableList proxySource::variablesForDownloads() const {
  if (from_ == origin::environment) return reencodedEnvironment(environment_);
  if (from_ != origin::macSettings) return {};
  if (!settings_.autoConfig && !settings_.autoDiscovery) {
    return base::proxyVariables(settings_, settings_.http ? settings_.http->url : "",
                                settings_.https ? settings_.https->url : "");
  }
  // A script may name another proxy for every address; the commands can take only one,
  // so they get the one it names for the registries.
  if (!forDownloads_) {
    const std::string https = proxyFor(kDownloadProbeUrl);
    const std::string http = proxyFor("http" + std::string(kDownloadProbeUrl.substr(5)));
    forDownloads_ = base::proxyVariables(settings_, http, https);
  }
  return *forDownloads_;
}

const proxySource& runsProxy() {
  static const proxySource source = proxySource::fromHost();
  return source;
}

}  // namespace runtime
