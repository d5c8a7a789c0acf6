#include "launcher/origins_warning.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "bridge/desktop.hpp"
#include "bridge/mac_apps.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace launcher {

namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

constexpr const char* kOllamaApp = "/Applications/Ollama.app";
// The app's menu bar item quits the app and the server it started.
constexpr const char* kQuitOllamaApp = "tell application \"Ollama\" to quit";

void warn() {
  // The answer is ignored: the page may still work with a server started otherwise.
  (void)bridge::dialog(texts::originsWarning(), texts::buttonGoOnAnyway(),
                       {texts::buttonGoOnAnyway()});
}

bool ollamaAppInstalled() {
  std::error_code ec;
  return std::filesystem::exists(kOllamaApp, ec);
}

// Until the root gets no answer: at most 15 s, looking every half second.
bool serverStopped(modelserver::ollamaClient& server) {
  const clock::time_point until = clock::now() + 15s;
  for (;;) {
    if (!server.ollamaUp()) return true;
    if (clock::now() >= until) return false;
    std::this_thread::sleep_for(500ms);
  }
}

// As the launch waits for a server it started, but for 30 probes, a second apart.
bool serverBack(modelserver::ollamaClient& server) {
  for (int probe = 0; probe < 30; ++probe) {
    if (probe > 0) std::this_thread::sleep_for(1s);
    if (server.ollamaUp()) return true;
  }
  return false;
}

struct [[nodiscard]] restartOutcome {
  base::error err;     // a command that failed
  std::string reason;  // why the page is still refused, "" when it is let in
};

restartOutcome restartOllamaApp(modelserver::ollamaClient& server) {
  // launchd hands the variable to the app when it starts again; "*" is one argument,
  // never seen by a shell.
  if (base::error e = bridge::setLaunchdEnvironment(10s, "OLLAMA_ORIGINS", "*")) return {e, {}};
  if (base::error e = bridge::runAppleScript(30s, kQuitOllamaApp)) return {e, {}};
  if (!serverStopped(server)) {
    return {{}, texts::ollamaStillAnswers()};
  }
  if (base::error e = bridge::openApplication(30s, kOllamaApp)) return {e, {}};
  if (!serverBack(server)) return {{}, texts::ollamaNotBackAfterApp()};
  if (!server.originsOK()) return {{}, texts::appStillRefusesPage()};
  return {};
}

}  // namespace

base::error warnAboutOrigins(modelserver::ollamaClient& server, repairChance& chance) {
  if (chance.used || !ollamaAppInstalled()) {
    warn();
    return {};
  }
  std::string answer =
      bridge::dialog(texts::originsWarning() + "\n\n" + texts::originsRepairOffer(),
                     texts::buttonGoOnAnyway(), {texts::buttonGoOnAnyway(), texts::buttonRepair()});
  if (answer != texts::buttonRepair()) return {};
  chance.used = true;
  bridge::notify(texts::restartingOllamaApp());
  restartOutcome restart = restartOllamaApp(server);
  if (restart.err) {
    return base::wrap(base::wrap(restart.err, texts::couldNotRestartOllamaApp()),
                      texts::repairFailed());
  }
  if (restart.reason.empty()) {
    runtime::logf(texts::appAllowsPage);
    return {};
  }
  runtime::logLine(restart.reason);
  warn();
  return {};
}

}  // namespace launcher
