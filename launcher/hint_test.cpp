#include "launcher/hint.hpp"

#include <gtest/gtest.h>

#include "bridge/runner.hpp"
#include "launcher/failure_report.hpp"

namespace {

const std::string kDisk = "Det er for lite ledig diskplass. Frigjør minst 15 GB og prøv igjen.";
const std::string kNet =
    "Fikk ikke kontakt med internett. Kontroller nettverket (og eventuell proxy eller brannmur på "
    "skolenettet) og prøv igjen.";
const std::string kPort =
    "Port 11434 er allerede i bruk, ofte av en Ollama som er installert direkte på Mac-en. Avslutt "
    "den andre Ollama-tjenesten og prøv igjen.";
const std::string kVm =
    "Den virtuelle Podman-maskinen startet ikke. Prøv «podman machine stop» og «podman machine "
    "start» i Terminal, eller start Mac-en på nytt.";
const std::string kManual = "\n\nSe også kapittel 9 Feilsøking i bruksanvisningen.";

base::error commandFailure(const std::string& output, const std::string& context) {
  bridge::cmdError ce{"podman pull docker.io/ollama/ollama", 125, output};
  std::string message = ce.message();
  return base::wrap(base::errorWithPayload(message, ce), context);
}

TEST(Hint, FirstMatchingRowOverOutputAndMessage) {
  struct hintCase {
    const char* name;
    base::error err;
    std::string advice;
  };
  const std::string earlyDiskFull =
      "Error: writing blob: no space left on device\n1\n2\n3\n4\n5\n6\n";
  const hintCase cases[] = {
      {"disk full only before the last six lines", commandFailure(earlyDiskFull, "klarte ikke"),
       kDisk},
      {"earlier row wins",
       base::newError("dial tcp: lookup x: no such host; bind: address already in use"), kNet},
      {"capitals still match", commandFailure("Temporary Failure In Name Resolution", "x"), kNet},
      {"curl wording", base::newError("Could not resolve host: www.fjelltavlaren.no"), kNet},
      {"port", commandFailure("listen tcp 127.0.0.1:11434: bind: address already in use", "x"),
       kPort},
      {"vm", commandFailure("Error: vfkit exited unexpectedly with exit code 1", "x"), kVm},
      {"krunkit in the message", base::newError("krunkit exited"), kVm},
      {"no row", base::newError("Ollama svarte ikke på http://localhost:11434"), ""},
      {"aborted", base::errAborted, ""},
  };
  for (const hintCase& c : cases) EXPECT_EQ(launcher::hint(c.err), c.advice) << c.name;
}

TEST(FailureReport, TextIsMessageAdviceAndTheManualPointer) {
  base::error plain = base::newError(
      "klarte ikke å laste ned fjelltavlaren.html. Internett trengs første gang Fjelltavlaren "
      "startes");
  EXPECT_EQ(launcher::failureDialogText(plain), plain.message() + kManual);
  base::error vm = commandFailure("Error: applehv failed", "klarte ikke å starte Podman-maskinen");
  EXPECT_EQ(launcher::failureDialogText(vm), vm.message() + "\n\n" + kVm + kManual);
}

}  // namespace
