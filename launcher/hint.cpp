#include "launcher/hint.hpp"

#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "bridge/runner.hpp"
#include "modelserver/podman_fit.hpp"
#include "runtime/mac_system.hpp"

namespace launcher {

namespace {

struct adviceRow {
  std::vector<std::string_view> phrases;
  texts::id advice;
  // For a row that holds on some Macs only: whether it does on this one; if not, the
  // later rows decide.
  bool (*holdsHere)() = nullptr;
};

// Podman 5.x and 6.x boot their machine with EFI through Apple's Virtualization
// framework, which macOS 11 and 12 lack; their helper then exits, and restarting it
// cannot help: the teacher needs the Podman that fits.
bool olderThanMacOS13() {
  return runtime::thisMac().major < 13;
}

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
      // Two Macs whose machine cannot start at all, before the row that would have the
      // teacher restart it: after the rows of a cause of their own (disk, network, port),
      // which stay first, and ahead of the machine's row, whose phrases both contain.
      {{"vfkit exited unexpectedly"}, id::podmanForThisMac, olderThanMacOS13},
      {{"libkrun is not supported on intel based machines"}, id::adviceLibkrunOnIntel},
      {{"vfkit", "applehv", "krunkit"}, id::adviceMachineDidNotStart},
      // The rows below come after the ones above and never change which of those wins.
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
      if (!base::contains(haystack, phrase)) continue;
      if (!row.holdsHere || row.holdsHere()) return row.advice;
      break;
    }
  }
  return std::nullopt;
}

std::string hint(const base::error& err) {
  std::optional<texts::id> advice = hintId(err);
  if (!advice) return {};
  // The one advice that names this Mac and the Podman it needs.
  if (*advice == texts::id::podmanForThisMac)
    return modelserver::podmanForMacParagraph(runtime::thisMac());
  return std::string(texts::say(*advice));
}

}  // namespace launcher
