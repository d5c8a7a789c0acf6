#include "bridge/mac_apps.hpp"

#include <string>

#include "bridge/desktop.hpp"

namespace bridge {

base::error setLaunchdEnvironment(timeLimit limit, std::string_view name, std::string_view value) {
  return run(limit, kLaunchctl, {"setenv", std::string(name), std::string(value)}).err;
}

base::error runAppleScript(timeLimit limit, std::string_view script) {
  return run(limit, desktopTool("osascript"), {"-e", std::string(script)}).err;
}

base::error openApplication(timeLimit limit, std::string_view app) {
  return run(limit, desktopTool("open"), {"-a", std::string(app)}).err;
}

}  // namespace bridge
