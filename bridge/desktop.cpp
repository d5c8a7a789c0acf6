#include "bridge/desktop.hpp"

#include "base/text.hpp"
#include "bridge/runner.hpp"
#include "runtime/run_log.hpp"
#include "texts/texts.hpp"

namespace bridge {

namespace {

// The texts shown travel as arguments after the script, never inside it.
constexpr const char* kDialogScript =
    "on run argv\n"
    "\tset msg to item 1 of argv\n"
    "\tset dflt to item 2 of argv\n"
    "\tset btns to items 3 thru -1 of argv\n"
    "\tactivate\n"
    "\tset r to display dialog msg with title \"Fjelltavlaren\" buttons btns default button dflt "
    "with icon note\n"
    "\treturn button returned of r\n"
    "end run";

constexpr const char* kNotificationScript =
    "on run argv\n"
    "\tdisplay notification (item 1 of argv) with title \"Fjelltavlaren\"\n"
    "end run";

std::string& toolsDirOverride() {
  static std::string dir;
  return dir;
}

}  // namespace

std::string desktopTool(std::string_view name) {
  const std::string& dir = toolsDirOverride();
  return fmt::format("{}/{}", dir.empty() ? std::string_view(kSystemToolsDir) : dir, name);
}

void runDesktopToolsFrom(std::string dir) {
  toolsDirOverride() = std::move(dir);
}

std::string dialog(std::string_view message, std::string_view defaultButton,
                   std::vector<std::string> buttons) {
  if (buttons.empty()) buttons.emplace_back(defaultButton);
  // A server's words may reach a message; only their line feeds are shown as they are.
  std::vector<std::string> args = {"-e", kDialogScript, base::withoutControls(message),
                                   std::string(defaultButton)};
  args.insert(args.end(), buttons.begin(), buttons.end());
  // Only stdout carries the answer; a warning on stderr must not become a label.
  cmdResult r = runUnlimited(desktopTool("osascript"), args, stderrTo::discard);
  if (r.err) return {};
  return std::string(base::trim(r.output));
}

void notify(std::string_view message) {
  runtime::logf("{}", message);
  // A notice that cannot be shown changes nothing for the run: it is in the log.
  (void)runUnlimited(desktopTool("osascript"), {"-e", kNotificationScript, std::string(message)},
                     stderrTo::discard);
}

base::error openAddress(std::string_view address) {
  return runUnlimited(desktopTool("open"), {std::string(address)}, stderrTo::capture).err;
}

base::error openWithApplication(std::string_view app, std::string_view file) {
  return runUnlimited(desktopTool("open"), {"-a", std::string(app), std::string(file)},
                      stderrTo::capture)
      .err;
}

base::error openDocument(std::string_view file) {
  return runUnlimited(desktopTool("open"), {std::string(file)}, stderrTo::capture).err;
}

progressTick heartbeat(std::chrono::steady_clock::duration interval) {
  return {.interval = interval, .onTick = [](std::chrono::steady_clock::duration sinceStart) {
            auto minutes = std::chrono::duration_cast<std::chrono::minutes>(sinceStart).count();
            notify(texts::stillWorking(minutes));
          }};
}

}  // namespace bridge
