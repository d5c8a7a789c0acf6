#include "launcher/hint.hpp"

#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "bridge/runner.hpp"

namespace launcher {

namespace {

struct adviceRow {
  std::vector<std::string_view> phrases;
  texts::id advice;
};

// In order: the first row with a phrase in the text gives the advice. The phrases are
// the tools' own English words; only the advice has a text in each standard.
const std::vector<adviceRow>& adviceTable() {
  using texts::id;
  static const std::vector<adviceRow> rows = {
      {{"no space left"}, id::adviceDiskFull},
      {{"could not resolve", "no such host", "network is unreachable", "i/o timeout",
        "temporary failure in name resolution"},
       id::adviceNoInternet},
      {{"address already in use"}, id::advicePortTaken},
      {{"vfkit", "applehv", "krunkit"}, id::adviceMachineDidNotStart},
      // The rows below come after the four above and never change which of those wins.
      // gvproxy's words when another Podman container already publishes the port.
      {{"proxy already running"}, id::advicePortTakenByContainer},
      // Podman quotes the name; an unquoted "ollama" elsewhere in a text must not match.
      {{"\"ollama\" is already in use"}, id::adviceContainerNameTaken},
      {{"cannot connect to podman", "unable to connect to podman socket"},
       id::adviceMachineUnreachable},
      // Registries limit anonymous pulls per address; a school shares one address.
      {{"toomanyrequests", "too many requests"}, id::adviceRateLimited},
      // Go (podman, ollama) and libcurl each word a certificate they cannot trust.
      {{"x509:", "certificate signed by unknown authority", "certificate verify failed",
        "ssl certificate problem", "tls: failed to verify"},
       id::adviceCertificate},
      {{"proxyconnect", "proxy authentication required"}, id::adviceProxyRefused},
      {{"server misbehaving", "tls handshake timeout", "connection timed out",
        "connection reset by peer", "max retries exceeded"},
       id::adviceNoInternet},
      // macOS's words for a program built for the other processor family.
      {{"bad cpu type in executable"}, id::adviceWrongProcessor},
  };
  return rows;
}

}  // namespace

std::optional<texts::id> hintId(const base::error& err) {
  // The whole captured output counts, not only the last lines the message shows.
  std::string haystack;
  if (const auto* failed = base::findPayload<bridge::cmdError>(err))
    haystack = base::toLower(failed->output);
  haystack += base::toLower(err.message());
  // A cause the message does not repeat (why a download broke off) counts as well.
  for (base::error cause = err.cause(); cause; cause = cause.cause()) {
    haystack += '\n';
    haystack += base::toLower(cause.message());
  }
  for (const adviceRow& row : adviceTable()) {
    for (std::string_view phrase : row.phrases) {
      if (base::contains(haystack, phrase)) return row.advice;
    }
  }
  return std::nullopt;
}

std::string hint(const base::error& err) {
  std::optional<texts::id> advice = hintId(err);
  return advice ? std::string(texts::say(*advice)) : std::string();
}

}  // namespace launcher
