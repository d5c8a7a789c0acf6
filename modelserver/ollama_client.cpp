#include "modelserver/ollama_client.hpp"

#include <nlohmann/json.hpp>

#include "bridge/desktop.hpp"
#include "modelserver/model_list.hpp"
#include "modelserver/pull_progress.hpp"
#include "modelserver/pull_status.hpp"
#include "runtime/run_log.hpp"

namespace modelserver {

using namespace std::chrono_literals;

ollamaClient::ollamaClient(std::string address)
    : address_(std::move(address)),
      probeClient_({5000ms, ""}),
      downloadClient_(base::httpClientOptions{}) {}

bool ollamaClient::ollamaUp() {
  base::httpResult r = probeClient_.status({"GET", address_ + "/", {}, ""});
  return !r.err && r.status == 200;
}

bool ollamaClient::originsOK() {
  // The page is opened from a file, so the browser sends "Origin: null".
  base::httpResult r =
      probeClient_.status({"GET", address_ + "/api/tags", {{"Origin", "null"}}, ""});
  return !r.err && r.status != 403;
}

modelPresence ollamaClient::haveModel() {
  std::string body;
  bool tooLarge = false;
  base::httpResult r =
      probeClient_.send({"GET", address_ + "/api/tags", {}, ""}, {}, [&](std::string_view piece) {
        if (body.size() + piece.size() > kMaxModelListBytes) {
          tooLarge = true;
          return false;
        }
        body.append(piece);
        return true;
      });
  if (r.err) return {false, r.err};
  if (tooLarge) {
    return {false, base::newError(fmt::format("listen over modeller er større enn {} MiB",
                                              kMaxModelListBytes / (1024 * 1024)))};
  }
  decodedModelList d = decodeModelList(body);
  if (d.err) return {false, d.err};
  for (const modelEntry& m : d.list.Models) {
    if (namesModel(m.Name, kModelName)) return {true, {}};
  }
  return {false, {}};
}

base::error ollamaClient::ensureModel() {
  modelPresence before = haveModel();
  if (before.err) return base::wrap(before.err, "fikk ikke kontakt med Ollama");
  if (before.present) return {};

  bridge::notify("Laster ned språkmodellen llama3.2 (om lag 2 GB) …");
  runtime::logf("Laster ned {}", kModelName);

  // Compact, keys in sorted order: {"model":"llama3.2","stream":true}.
  std::string request = nlohmann::json{{"model", kModelName}, {"stream", true}}.dump();
  lineSplitter lines;
  progressThresholds thresholds;
  std::string serverError;

  auto onLine = [&](std::string_view line) {
    std::optional<pullStatus> s = decodePullStatus(line);
    if (!s) return true;
    if (!s->error.empty()) {
      serverError = s->error;
      return false;
    }
    if (std::optional<int64_t> percent = thresholds.next(s->total, s->completed)) {
      bridge::notify(fmt::format("Språkmodellen er {} % nedlastet …", *percent));
      runtime::logf("{}: {} %", kModelName, *percent);
    }
    return true;
  };
  base::httpResult r = downloadClient_.send(
      {"POST", address_ + "/api/pull", {{"Content-Type", "application/json"}}, request}, {},
      [&](std::string_view piece) { return lines.feed(piece, onLine); });

  // No answer at all is a failed request; a stream that breaks off is just its end.
  if (r.err && r.status == 0) {
    return base::wrap(r.err, "språkmodellen llama3.2 kunne ikke lastes ned");
  }
  if (serverError.empty()) lines.finish(onLine);
  if (!serverError.empty()) {
    return base::newError(
        fmt::format("språkmodellen llama3.2 kunne ikke lastes ned: {}", serverError));
  }

  modelPresence after = haveModel();
  if (after.present) {
    runtime::logf("Språkmodellen llama3.2 er klar.");
    return {};
  }
  return base::newError(
      "språkmodellen llama3.2 mangler og kunne ikke lastes ned. Kontroller "
      "internettforbindelsen og prøv igjen");
}

}  // namespace modelserver
