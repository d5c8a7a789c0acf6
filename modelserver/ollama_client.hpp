// The launcher's side of the model server: is one there, would it let the page in,
// is the model installed, and if not, download it with progress notices.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "classroom/package_search.hpp"

namespace modelserver {

inline constexpr const char* kOllamaAddress = "http://127.0.0.1:11434";
inline constexpr const char* kModelName = "llama3.2";
// A model list larger than this is not a list the server would send.
inline constexpr size_t kMaxModelListBytes = 16 * 1024 * 1024;

// The server would not load the model: its own words, for the teacher and the log.
struct modelLoadRefusal {
  std::string serverText;
};

// The server's version as it reported it, or why it could not be read.
struct [[nodiscard]] serverVersion {
  std::string text;
  base::error err;
};

struct [[nodiscard]] modelPresence {
  bool present = false;
  base::error err;
};

class ollamaClient {
 public:
  // `address` and `downloadStall` are for tests; the program uses the server's fixed
  // address, and gives up on a download from which nothing has arrived for 10 minutes.
  explicit ollamaClient(std::string address = kOllamaAddress,
                        std::chrono::seconds downloadStall = std::chrono::minutes(10));

  bool ollamaUp();
  bool originsOK();
  modelPresence haveModel();
  // GET /api/version, within the probes' 5 s: one small answer on loopback.
  serverVersion version();
  // With a package (the Podman road, where the volume is the launcher's own), a missing
  // model is taken from it when it has one; otherwise, or when that fails, downloaded.
  // `beforeDownload` is called once the model is found missing, before it is downloaded.
  base::error ensureModel(classroom::packageSearch* package = nullptr,
                          const std::function<void()>& beforeDownload = {});
  // Asks the server to load the model now, so the page's first question need not wait,
  // and to find out whether it fits at all. A refusal is an error carrying a
  // modelLoadRefusal; a request that got no answer is only logged (the server answered
  // a moment ago, and a slow Mac is no failure), so it returns success.
  base::error loadModel();

 private:
  std::string address_;
  base::httpClient probeClient_;  // 5 s for the whole exchange
  // No overall limit: 2 GB may take an hour. The server writes a line every few seconds
  // while it downloads (only its digest check pauses for tens of seconds), so a stream
  // silent for downloadStall has stalled, and counts as ended.
  base::httpClient downloadClient_;
  base::httpClient loadClient_;  // 3 min: loading 2 GB from a slow disk takes a while
};

}  // namespace modelserver
