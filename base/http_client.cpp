#include "base/http_client.hpp"

// Only options that libcurl 7.64 (macOS 11's) has; newer replacements are not used.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <fcntl.h>

#include <type_traits>

#include "base/proxy.hpp"
#include "base/text.hpp"
#include "texts/texts.hpp"

namespace base {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// A redirect's own body is a note for people; past this much it is cut off rather than
// read only to keep the connection for the next hop.
constexpr size_t kMaxRedirectBody = 64 * 1024;

CURLcode globalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  return rc;
}

error setupError(CURLcode rc) {
  return newError(texts::httpSetupFailed(curl_easy_strerror(rc)));
}

// Sockets must not leak into the commands the launcher starts.
int closeOnExec(void*, curl_socket_t fd, curlsocktype) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return CURL_SOCKOPT_ERROR;
  return CURL_SOCKOPT_OK;
}

// Sets options on a handle and keeps the first refusal, so a hop is set up in one
// straight list and started only when every option took.
class optionList {
 public:
  explicit optionList(CURL* curl) : curl_(curl) {}

  template <class T>
  void set(CURLoption option, T value) {
    // libcurl reads the argument as a long, a pointer or a function pointer; an int
    // would be read as a long.
    static_assert(std::is_pointer_v<T> || std::is_same_v<T, long>);
    CURLcode rc = curl_easy_setopt(curl_, option, value);
    if (rc != CURLE_OK && first_ == CURLE_OK) first_ = rc;
  }
  error failure() const { return first_ == CURLE_OK ? error{} : setupError(first_); }

 private:
  CURL* curl_;
  CURLcode first_ = CURLE_OK;
};

struct headerList {
  curl_slist* list = nullptr;
  headerList() = default;
  headerList(const headerList&) = delete;
  headerList& operator=(const headerList&) = delete;
  ~headerList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (!longer) return false;
    list = longer;
    return true;
  }
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isHttps(std::string_view url) {
  return toLower(url.substr(0, 8)) == "https://";
}

// Credentials the caller set for one site are not handed to another, as libcurl does
// when it follows redirects itself.
bool isCredential(const std::string& name) {
  std::string n = toLower(name);
  return n == "authorization" || n == "cookie" || n == "cookie2" || n == "proxy-authorization";
}

bool sameOrigin(const urlParts& a, const urlParts& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// `location` read against `current`, as a browser reads it: absolute, scheme-relative,
// absolute path or relative path. Empty when it cannot be read.
std::string resolveLocation(const std::string& current, const std::string& location) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string target;
  char* text = nullptr;
  if (curl_url_set(u, CURLUPART_URL, current.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
    target = text;
  }
  curl_free(text);
  curl_url_cleanup(u);
  return target;
}

// One response of the exchange: a redirect to follow, whose body is dropped, or the
// final one, handed to the caller.
struct response {
  CURL* curl = nullptr;
  const statusHandler* onStatus = nullptr;
  const bodyHandler* onBody = nullptr;
  std::string location;
  long status = 0;
  bool decided = false;  // status and redirect known: headers complete
  bool redirect = false;
  bool statusDelivered = false;
  bool stoppedByUs = false;
  bool redirectCut = false;
  size_t redirectBytes = 0;
  // What the headers say about where the body ends.
  bool http1 = false;
  bool lengthGiven = false;
  bool chunked = false;

  // Called once the headers are complete (at the first body byte or at the end);
  // interim 1xx answers have passed by then.
  void decide() {
    if (decided) return;
    decided = true;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    redirect = isRedirect(status) && !location.empty();
  }

  // False when the caller wants no more.
  bool deliverStatus() {
    if (statusDelivered) return true;
    statusDelivered = true;
    if (*onStatus && !(*onStatus)(status)) {
      stoppedByUs = true;
      return false;
    }
    return true;
  }
};

bool startsCaseless(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && toLower(line.substr(0, prefix.size())) == prefix;
}

size_t readHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* r = static_cast<response*>(userdata);
  size_t n = size * count;
  if (r->decided) return n;  // trailers
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a 1xx) brings its own headers.
    r->location.clear();
    r->http1 = line.substr(0, 7) == "HTTP/1.";
    r->lengthGiven = r->chunked = false;
  } else if (startsCaseless(line, "location:")) {
    r->location = std::string(trim(line.substr(9)));
  } else if (startsCaseless(line, "content-length:")) {
    r->lengthGiven = true;
  } else if (startsCaseless(line, "transfer-encoding:")) {
    r->chunked = contains(toLower(line), "chunked");
  }
  return n;
}

size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* r = static_cast<response*>(userdata);
  size_t n = size * count;
  r->decide();
  if (r->redirect) {
    r->redirectBytes += n;
    if (r->redirectBytes <= kMaxRedirectBody) return n;
    r->redirectCut = true;
    return 0;
  }
  if (!r->deliverStatus()) return 0;
  if (*r->onBody && !(*r->onBody)(std::string_view(data, n))) {
    r->stoppedByUs = true;
    return 0;
  }
  return n;
}

// libcurl's text may name the proxy it was given; only the address without user
// information is ever given, and the text still passes the one removal of credentials.
error transferError(CURL* c, CURLcode rc, const char* errbuf, const std::string& proxy) {
  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  // The handle keeps the system's error number of its last failed connect for every
  // later transfer, so it explains only a connect that failed in this one.
  if (rc == CURLE_COULDNT_CONNECT) {
    long osErrno = 0;
    if (curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
      std::string sys = systemErrorText(static_cast<int>(osErrno));
      if (text.find(sys) == std::string::npos) text += " (" + sys + ")";
    }
  }
  return newError(withoutProxyCredentials(text, {proxy}));
}

// libcurl words a time-out with the time of the one hop it saw; the limit covers them all.
error timedOut(milliseconds spent) {
  return newError(fmt::format("Operation timed out after {} milliseconds", spent.count()));
}

}  // namespace

struct httpClient::state {
  CURL* curl = nullptr;
  error initFailure;
  // Lives as long as the handle, which keeps a pointer to it between transfers.
  char errbuf[CURL_ERROR_SIZE] = {0};
};

httpClient::httpClient(httpClientOptions options)
    : state_(std::make_unique<state>()), options_(std::move(options)) {
  if (CURLcode rc = globalInit(); rc != CURLE_OK) {
    state_->initFailure = newError(texts::httpStartFailed(curl_easy_strerror(rc)));
    return;
  }
  state_->curl = curl_easy_init();
  if (!state_->curl) state_->initFailure = newError(texts::httpStartFailedPlain());
}

httpClient::~httpClient() {
  if (state_->curl) curl_easy_cleanup(state_->curl);
}

// Redirects are followed here rather than by libcurl, because the proxy depends on each
// hop's host: a redirect from a remote name to 127.0.0.1 must leave the proxy, one from
// loopback to a remote name must take it.
httpResult httpClient::send(const httpRequest& request, const statusHandler& onStatus,
                            const bodyHandler& onBody) {
  CURL* c = state_->curl;
  if (!c) return {0, state_->initFailure};

  const steady_clock::time_point start = steady_clock::now();
  const proxyEnvironment env = proxyEnvironment::fromEnvironment();
  const urlParts origin = parseUrl(request.url);
  std::string url = request.url;
  std::string method = request.method;
  std::string body = request.body;
  bool tlsSeen = false;
  long lastStatus = 0;

  for (int redirects = 0;; ++redirects) {
    std::optional<milliseconds> left;
    if (options_.timeout) {
      auto spent = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
      if (spent >= *options_.timeout) return {lastStatus, timedOut(spent)};
      left = *options_.timeout - spent;
    }
    // What was asked for over TLS must not be handed over in the clear by a redirect.
    tlsSeen = tlsSeen || isHttps(url);
    const bool sameSite = sameOrigin(parseUrl(url), origin);
    headerList headers;
    for (const auto& [name, value] : request.headers) {
      if (!sameSite && isCredential(name)) continue;
      if (!headers.add(name + ": " + value)) return {lastStatus, setupError(CURLE_OUT_OF_MEMORY)};
    }
    const std::string proxy = options_.chooseProxy ? options_.chooseProxy(url) : proxyFor(url, env);
    // Split by the one rule: a typed password may hold what ends a URL's authority, so
    // libcurl gets the address alone and the user and password apart, decoded.
    const proxyValueParts proxyParts = splitProxyValue(proxy);

    curl_easy_reset(c);
    response r;
    r.curl = c;
    r.onStatus = &onStatus;
    r.onBody = &onBody;
    char* errbuf = state_->errbuf;
    errbuf[0] = '\0';

    optionList o(c);
    o.set(CURLOPT_URL, url.c_str());
    o.set(CURLOPT_NOSIGNAL, 1L);
    o.set(CURLOPT_ERRORBUFFER, errbuf);
    o.set(CURLOPT_PROTOCOLS,
          static_cast<long>(tlsSeen ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS));
    o.set(CURLOPT_FOLLOWLOCATION, 0L);
    o.set(CURLOPT_ACCEPT_ENCODING, "");
    o.set(CURLOPT_PROXY, proxyParts.address.c_str());
    if (proxyParts.hasUserInfo) {
      o.set(CURLOPT_PROXYUSERNAME, proxyParts.user.c_str());
      o.set(CURLOPT_PROXYPASSWORD, proxyParts.password.c_str());
    }
    o.set(CURLOPT_NOPROXY, "");
    // The proxy's answer to CONNECT is not the server's response.
    o.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    o.set(CURLOPT_SOCKOPTFUNCTION, &closeOnExec);
    // A peer that vanished (a sleeping Mac, a dropped Wi-Fi) is noticed on an idle line.
    o.set(CURLOPT_TCP_KEEPALIVE, 1L);
    o.set(CURLOPT_HEADERFUNCTION, &readHeader);
    o.set(CURLOPT_HEADERDATA, static_cast<void*>(&r));
    o.set(CURLOPT_WRITEFUNCTION, &writeBody);
    o.set(CURLOPT_WRITEDATA, static_cast<void*>(&r));
    o.set(CURLOPT_HTTPHEADER, headers.list);
    o.set(CURLOPT_USERAGENT, "Fjelltavlaren");
    if (left) o.set(CURLOPT_TIMEOUT_MS, static_cast<long>(left->count()));
    if (options_.stallLimit && options_.stallLimit->count() > 0) {
      o.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      o.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stallLimit->count()));
    }
    if (!options_.caFile.empty()) o.set(CURLOPT_CAINFO, options_.caFile.c_str());
    if (method == "POST") {
      o.set(CURLOPT_POST, 1L);
      o.set(CURLOPT_POSTFIELDS, body.c_str());
      o.set(CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    } else if (method == "HEAD") {
      o.set(CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      o.set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (error e = o.failure()) return {lastStatus, e};

    CURLcode rc = curl_easy_perform(c);
    r.decide();  // an empty body still has a status
    if (r.status != 0) lastStatus = r.status;

    if (r.redirect && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && r.redirectCut))) {
      if (redirects == kMaxRedirects) {
        return {lastStatus,
                newError(fmt::format("Maximum ({}) redirects followed", kMaxRedirects))};
      }
      std::string next = resolveLocation(url, r.location);
      if (next.empty()) {
        // The Location as the server sent it, control characters and all.
        return {lastStatus, fromOutside(newError(fmt::format(
                                "The redirect target URL could not be parsed: {}", r.location)))};
      }
      // As browsers and Go do: a form sent with POST is not sent again to where a 301, 302
      // or 303 points, which is fetched with GET; 307 and 308 repeat the request as it was.
      if (((r.status == 301 || r.status == 302) && method == "POST") ||
          (r.status == 303 && method != "GET" && method != "HEAD")) {
        method = "GET";
        body.clear();
      }
      url = std::move(next);
      continue;
    }

    httpResult result{.status = lastStatus};
    char* contentType = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
      result.contentType = contentType;
    result.closeDelimited = r.http1 && !r.lengthGiven && !r.chunked && method != "HEAD";
    if (rc == CURLE_OK) {
      (void)r.deliverStatus();  // the caller's answer no longer matters: nothing is left
      return result;
    }
    if (r.stoppedByUs) return result;
    result.err = transferError(c, rc, errbuf, proxy);
    if (rc == CURLE_OPERATION_TIMEDOUT && redirects > 0 && options_.timeout) {
      auto spent = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
      if (spent >= *options_.timeout) result.err = timedOut(spent);
    }
    return result;
  }
}

httpResult httpClient::status(const httpRequest& request) {
  return send(request, [](long) { return false; }, {});
}

}  // namespace base
