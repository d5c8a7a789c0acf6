#include "base/http_client.hpp"

// Only options that libcurl 7.64 (macOS 11's) has; newer replacements are not used.
#define CURL_DISABLE_DEPRECATION
#include <curl/curl.h>
#include <fcntl.h>

#include <cstring>
#include <mutex>

#include "base/proxy.hpp"
#include "base/text.hpp"

namespace base {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sockets must not leak into the commands the launcher starts.
int closeOnExec(void*, curl_socket_t fd, curlsocktype) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

struct transfer {
  CURL* curl = nullptr;
  const statusHandler* onStatus = nullptr;
  const bodyHandler* onBody = nullptr;
  bool statusSeen = false;
  bool stoppedByUs = false;
  // What the latest response's headers say about where its body ends.
  bool http1 = false;
  bool lengthGiven = false;
  bool chunked = false;

  // False when the caller wants no more.
  bool deliverStatus() {
    if (statusSeen) return true;
    statusSeen = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (*onStatus && !(*onStatus)(code)) {
      stoppedByUs = true;
      return false;
    }
    return true;
  }
};

size_t writeBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<transfer*>(userdata);
  size_t n = size * count;
  if (!t->deliverStatus()) return 0;
  if (*t->onBody && !(*t->onBody)(std::string_view(data, n))) {
    t->stoppedByUs = true;
    return 0;
  }
  return n;
}

bool startsCaseless(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && toLower(line.substr(0, prefix.size())) == prefix;
}

// Redirects and interim answers pass through here too; each status line starts afresh,
// so what is left at the end describes the final response.
size_t readHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<transfer*>(userdata);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    t->http1 = line.rfind("HTTP/1.", 0) == 0;
    t->lengthGiven = t->chunked = false;
  } else if (startsCaseless(line, "content-length:")) {
    t->lengthGiven = true;
  } else if (startsCaseless(line, "transfer-encoding:")) {
    t->chunked = contains(toLower(line), "chunked");
  }
  return size * count;
}

struct headerList {
  curl_slist* list = nullptr;
  ~headerList() { curl_slist_free_all(list); }
};

}  // namespace

struct httpClient::state {
  CURL* curl = nullptr;
};

httpClient::httpClient(httpClientOptions options)
    : state_(std::make_unique<state>()), options_(std::move(options)) {
  globalInit();
  state_->curl = curl_easy_init();
}

httpClient::~httpClient() {
  if (state_->curl) curl_easy_cleanup(state_->curl);
}

httpResult httpClient::send(const httpRequest& request, const statusHandler& onStatus,
                            const bodyHandler& onBody) {
  CURL* c = state_->curl;
  if (!c) {
    httpResult none;
    none.err = newError("klarte ikke å starte HTTP-klienten");
    return none;
  }
  curl_easy_reset(c);

  transfer t;
  t.curl = c;
  t.onStatus = &onStatus;
  t.onBody = &onBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  headerList headers;
  for (const auto& [name, value] : request.headers)
    headers.list = curl_slist_append(headers.list, (name + ": " + value).c_str());

  std::string proxy = proxyFor(request.url, proxyEnvironment::fromEnvironment());

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  // What was asked for over TLS must not be handed over in the clear by a redirect.
  bool secure = request.url.rfind("https://", 0) == 0;
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS,
                   static_cast<long>(secure ? CURLPROTO_HTTPS : CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, closeOnExec);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Fjelltavlaren");
  if (options_.timeout) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout->count()));
  }
  if (!options_.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options_.caFile.c_str());
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  httpResult result;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  char* contentType = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
    result.contentType = contentType;
  result.closeDelimited = t.http1 && !t.lengthGiven && !t.chunked && request.method != "HEAD";
  if (rc == CURLE_OK) {
    t.deliverStatus();  // an empty body still has a status
    return result;
  }
  if (t.stoppedByUs) return result;

  std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  long osErrno = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &osErrno);
  if (osErrno != 0) {
    std::string sys = systemErrorText(static_cast<int>(osErrno));
    if (text.find(sys) == std::string::npos) text += " (" + sys + ")";
  }
  result.err = newError(text);
  return result;
}

httpResult httpClient::status(const httpRequest& request) {
  return send(request, [](long) { return false; }, {});
}

}  // namespace base
