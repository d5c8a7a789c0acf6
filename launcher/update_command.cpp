#include "launcher/update_command.hpp"

#include <chrono>
#include <string>

#include "bridge/desktop.hpp"
#include "bridge/path_lookup.hpp"
#include "launcher/terminal_lines.hpp"
#include "modelserver/ollama_update.hpp"
#include "modelserver/ollama_version.hpp"
#include "modelserver/podman_settings.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace launcher {

namespace {

// The sign of life a long pull gives, as a line: a script's log shows it still works.
bridge::progressTick stillWorkingLines() {
  return {.interval = bridge::kHeartbeatInterval,
          .onTick = [](std::chrono::steady_clock::duration since) {
            sayLine(texts::stillWorking(
                std::chrono::duration_cast<std::chrono::minutes>(since).count()));
          }};
}

}  // namespace

int updateCommand() {
  const std::optional<instanceLock> lock = startCommand();
  if (!lock) return 1;
  runtime::logf(texts::updateCommandStarted, kUpdateOption);
  modelserver::ollamaClient server;
  if (!server.ollamaUp()) return commandFailed(base::newError(texts::noServerToUpdate()));
  const std::string version = modelserver::readAndLogVersion(server);
  const modelserver::versionVerdict verdict = modelserver::judgeVersion(version);
  if (verdict == modelserver::versionVerdict::current) {
    sayLine(texts::ollamaAlreadyCurrent(version));
    return 0;
  }
  // Only the launcher's own container is its to renew; another Ollama is updated where
  // it came from.
  if (!bridge::lookPath(modelserver::kPodman) || !modelserver::launcherContainerRuns()) {
    if (verdict == modelserver::versionVerdict::older)
      return commandFailed(
          base::newError(texts::otherOllamaHasHoles(version, modelserver::kNewestSecurityFix)));
    return commandFailed(base::newError(texts::notLaunchersOllama()));
  }
  modelserver::updateOutcome updated =
      modelserver::updateOllama(server, {.say = sayLine, .stillWorking = stillWorkingLines()});
  if (updated.err) return commandFailed(updated.err);
  sayLine(updated.version.empty() ? texts::ollamaUpdatedNoVersion()
                                  : texts::ollamaUpdated(updated.version));
  return 0;
}

}  // namespace launcher
