// One small HTTP(S) client over libcurl: an overall time limit that covers every
// redirect and reading the body, an optional limit on how long the answer may stall,
// at most 10 redirects (never from https to http), transparent decompression,
// streamed bodies, the system's trust store, and for every hop the proxy chosen by
// base::proxyFor, or by the caller's own choice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace base {

// Written with designated initializers: {.method = "POST", .url = ..., .body = ...}.
// Every member has a default so that any subset may be named.
struct httpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

// Called once with the final status before the first body byte (or at the end, for an
// empty body); returning false stops the exchange there, which is not an error.
// Redirects that are followed are not reported.
using statusHandler = std::function<bool(long status)>;
// Called with each piece of the decoded body; returning false stops reading, which
// is not an error either.
using bodyHandler = std::function<bool(std::string_view piece)>;

struct [[nodiscard]] httpResult {
  long status = 0;  // the last status received; 0 when no response arrived
  error err{};      // a transport failure: refused, time-out, stall, TLS, cut-off body, ...
  // The final response's Content-Type as sent, parameters included; empty without one.
  std::string contentType{};
  // The final response had neither a Content-Length nor chunked coding, so only the
  // connection's end marked the body's end. Over TLS libcurl takes a close without
  // close_notify as that end too, so such a body may have been cut off unnoticed.
  bool closeDelimited = false;
};

// Written with designated initializers: {.timeout = 5s}, {.stallLimit = 10min}.
struct httpClientOptions {
  // Covers the whole exchange, every redirect and the body included; none when empty.
  std::optional<std::chrono::milliseconds> timeout{};
  // A CA bundle to trust instead of the system's; for tests only. The product never
  // names one: on a Mac the system's libcurl would then ignore the keychain, where device
  // management puts a school's root (scripts/check-portability holds every CA option
  // to this one seam).
  std::string caFile{};
  // Ends the exchange with an error when no byte has arrived for this long; none when
  // empty. For answers without an overall limit that must still not hang for ever.
  // libcurl judges the rate over its last few seconds, so the end comes up to about six
  // seconds after the limit (a 2 s limit ends a stalled answer after about 8 s).
  std::optional<std::chrono::seconds> stallLimit{};
  // The proxy URL for each hop ("" for direct), asked again for every redirect; when
  // empty, the environment's variables decide by Go's rules.
  std::function<std::string(std::string_view url)> chooseProxy{};
};

class httpClient {
 public:
  explicit httpClient(httpClientOptions options = {});
  ~httpClient();
  httpClient(const httpClient&) = delete;
  httpClient& operator=(const httpClient&) = delete;

  httpResult send(const httpRequest& request, const statusHandler& onStatus,
                  const bodyHandler& onBody);
  // The status only; the body is not read.
  httpResult status(const httpRequest& request);

 private:
  struct state;
  std::unique_ptr<state> state_;
  httpClientOptions options_;
};

}  // namespace base
