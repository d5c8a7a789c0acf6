#include "modelserver/ollama_client.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"

#include "bridge/desktop.hpp"
#include "modelserver/model_list.hpp"
#include "modelserver/ollama_version.hpp"
#include "modelserver/package_road.hpp"
#include "modelserver/pull_progress.hpp"
#include "modelserver/pull_status.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace modelserver {

using namespace std::chrono_literals;

ollamaClient::ollamaClient(std::string address, std::chrono::seconds downloadStall)
    : address_(std::move(address)),
      probeClient_({.timeout = 5s}),
      downloadClient_({.stallLimit = downloadStall}),
      loadClient_({.timeout = 3min}) {}

bool ollamaClient::ollamaUp() {
  base::httpResult r = probeClient_.status({.method = "GET", .url = address_ + "/"});
  return !r.err && r.status == 200;
}

bool ollamaClient::originsOK() {
  // The page is opened from a file, so the browser sends "Origin: null".
  base::httpResult r = probeClient_.status(
      {.method = "GET", .url = address_ + "/api/tags", .headers = {{"Origin", "null"}}});
  return !r.err && r.status != 403;
}

modelPresence ollamaClient::haveModel() {
  std::string body;
  bool tooLarge = false;
  base::httpResult r = probeClient_.send({.method = "GET", .url = address_ + "/api/tags"}, {},
                                         [&](std::string_view piece) {
                                           if (body.size() + piece.size() > kMaxModelListBytes) {
                                             tooLarge = true;
                                             return false;
                                           }
                                           body.append(piece);
                                           return true;
                                         });
  if (r.err) return {false, r.err};
  if (tooLarge) {
    return {false, base::newError(texts::modelListTooLarge(kMaxModelListBytes / (1024 * 1024)))};
  }
  decodedModelList d = decodeModelList(body);
  if (d.err) return {false, d.err};
  for (const modelEntry& m : d.list.Models) {
    if (namesModel(m.Name, kModelName)) return {true, {}};
  }
  return {false, {}};
}

serverVersion ollamaClient::version() {
  // {"version":"0.17.1"}; a few hundred bytes is already more than any server sends.
  constexpr size_t kMaxAnswerBytes = 4096;
  std::string body;
  base::httpResult r = probeClient_.send(
      {.method = "GET", .url = address_ + "/api/version"}, {}, [&](std::string_view piece) {
        body.append(piece.substr(0, kMaxAnswerBytes - std::min(body.size(), kMaxAnswerBytes)));
        return body.size() < kMaxAnswerBytes;
      });
  if (r.err) return {{}, r.err};
  if (r.status != 200) return {{}, base::newError(texts::ollamaStatus(r.status))};
  std::optional<std::string> version = decodeVersionAnswer(body);
  if (!version) return {{}, base::newError(texts::versionAnswerUnreadable())};
  return {std::move(*version), {}};
}

base::error ollamaClient::ensureModel(classroom::packageSearch* package,
                                      const std::function<void()>& beforeDownload) {
  modelPresence before = haveModel();
  if (before.err) return base::wrap(before.err, texts::noContactWithOllama());
  if (before.present) return {};
  if (package && modelFromPackage(*package, *this)) return {};
  if (beforeDownload) beforeDownload();

  bridge::notify(texts::downloadingModel());
  runtime::logf(texts::downloadingModelLog, kModelName);

  // Compact, keys in sorted order: {"model":"llama3.2","stream":true}.
  std::string request = nlohmann::json{{"model", kModelName}, {"stream", true}}.dump();
  lineSplitter lines;
  progressThresholds thresholds;
  std::string serverError;

  // One status for every line: its texts keep their storage from line to line.
  pullStatus status;
  auto onLine = [&](std::string_view line) {
    if (!decodePullStatus(line, status)) return true;
    const pullStatus* s = &status;
    if (!s->error.empty()) {
      serverError = s->error;
      return false;
    }
    if (std::optional<int64_t> percent = thresholds.next(s->total, s->completed)) {
      bridge::notify(texts::modelPercent(*percent));
      runtime::logf("{}: {} %", kModelName, *percent);
    }
    return true;
  };
  base::httpResult r =
      downloadClient_.send({.method = "POST",
                            .url = address_ + "/api/pull",
                            .headers = {{"Content-Type", "application/json"}},
                            .body = request},
                           {}, [&](std::string_view piece) { return lines.feed(piece, onLine); });

  // No answer at all is a failed request; a stream that breaks off is just its end.
  if (r.err && r.status == 0) {
    return base::wrap(r.err, texts::modelDownloadFailed());
  }
  // The stream broke off (a dropped connection, a stall, a cut): the presence check
  // below decides, and the reason stays in the log and under the error for the advice.
  if (r.err) runtime::logf(texts::modelDownloadStopped, r.err);
  if (serverError.empty()) lines.finish(onLine);
  if (!serverError.empty()) {
    // The server's words: the log shows them on one line, whatever they hold.
    return base::fromOutside(base::newError(texts::modelDownloadRefused(kModelName, serverError)));
  }

  modelPresence after = haveModel();
  if (after.present) {
    runtime::logf(texts::modelReady);
    return {};
  }
  std::string missing = texts::modelMissing();
  if (r.err) return base::errorWithCause(std::move(missing), r.err);
  return base::newError(std::move(missing));
}

}  // namespace modelserver

namespace modelserver {

namespace {
// An answer to a load is one small object; anything longer is cut for the message.
constexpr size_t kMaxLoadAnswerBytes = 1024 * 1024;
}  // namespace

base::error ollamaClient::loadModel() {
  // Compact, keys in sorted order: {"keep_alive":"10m","model":"llama3.2"}. No prompt:
  // the server then only loads the model and keeps it for ten minutes.
  std::string request = nlohmann::json{{"keep_alive", "10m"}, {"model", kModelName}}.dump();
  std::string body;
  base::httpResult r =
      loadClient_.send({.method = "POST",
                        .url = address_ + "/api/generate",
                        .headers = {{"Content-Type", "application/json"}},
                        .body = request},
                       {}, [&](std::string_view piece) {
                         body.append(piece.substr(
                             0, kMaxLoadAnswerBytes - std::min(body.size(), kMaxLoadAnswerBytes)));
                         return body.size() < kMaxLoadAnswerBytes;
                       });
  std::string serverText;
  base::jsonReader answer(body);
  if (answer.enterObject()) {
    std::string key;
    while (answer.nextMember(key)) {
      if (!base::keyIs(key, "error")) {
        answer.skip();
      } else if (!answer.read(serverText)) {
        serverText.clear();  // not a text: no error the server meant to tell
      }
    }
  }
  if (r.err && serverText.empty()) {
    // No answer, or one cut off before it said anything: nothing is known about the model.
    runtime::logf(texts::modelNotPreloaded, r.err);
    return {};
  }
  if (serverText.empty() && r.status != 200) {
    serverText = texts::ollamaStatus(r.status);
  }
  if (serverText.empty()) {
    runtime::logf(texts::modelLoaded);
    return {};
  }
  return base::fromOutside(base::errorWithPayload(texts::modelCouldNotStart(kModelName, serverText),
                                                  modelLoadRefusal{serverText}));
}

}  // namespace modelserver
