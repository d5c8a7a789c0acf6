// This run's proxy, for the launcher's own requests and for the commands that
// download. A program started from the Finder or the Dock gets no proxy variables, so
// the Mac's network settings are read when none is set:
//   1. HTTP_PROXY, HTTPS_PROXY (either case), with NO_PROXY, whenever one of them is set
//      (set with launchctl setenv, they are meant): Go's rules, the settings unread;
//   2. otherwise the proxy of System Settings › Network, read once per run;
//   3. never a proxy for loopback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/proxy.hpp"
#include "base/system_proxy.hpp"
#include "runtime/mac_proxy_settings.hpp"

namespace runtime {

using proxyVariableList = std::vector<std::pair<std::string, std::string>>;

// Where the Mac's settings come from: the host's own readers (SystemConfiguration, and
// CFNetwork for an auto-configuration script, on a Mac). A test gives readers of its own,
// so that its settings are the same on every platform, whatever the Mac it runs on has.
struct macProxyReaders {
  std::function<macProxyDictionary()> dictionary = readMacProxyDictionary;
  std::function<autoConfigAnswer(const base::systemProxySettings&, std::string_view)> autoConfig =
      autoConfigProxy;
};

class proxySource {
 public:
  enum class origin { none, environment, macSettings };

  // Decides from the environment, reading the Mac's settings only when it names no
  // proxy, and logs which source is used and the proxy for https.
  static proxySource fromHost(macProxyReaders readers = {});

  origin from() const { return from_; }
  // The proxy for `url`, or "" for a direct connection. An auto-configuration is run
  // for each URL; one that cannot be fetched or run is logged and gives direct, and is
  // not tried again in this run.
  std::string proxyFor(std::string_view url) const;
  // The variables for `podman machine init`, `machine start` and `pull`, made from the
  // Mac's settings, a password percent-encoded; empty when they give no proxy. With the
  // environment's own variables in force the commands inherit those, and only a value
  // whose password a child could not read as written comes here again, encoded: a
  // machine started before with that value has no usable proxy either.
  proxyVariableList variablesForDownloads() const;

 private:
  origin from_ = origin::none;
  base::proxyEnvironment environment_{};
  base::systemProxySettings settings_{};
  macProxyReaders readers_{};
  mutable bool autoConfigFailed_ = false;
  // An auto-configuration's answer for the downloads, asked once.
  mutable std::optional<proxyVariableList> forDownloads_{};
};

// This run's source: decided, and logged, on the first call.
const proxySource& runsProxy();

// An address the model and image downloads go to, for an auto-configuration's answer
// on what the downloading commands should use.
inline constexpr std::string_view kDownloadProbeUrl = "https://registry.ollama.ai/";

}  // namespace runtime
