#include "launcher/hint.hpp"

#include <gtest/gtest.h>

#include "bridge/runner.hpp"
#include "launcher/failure_report.hpp"
#include "modelserver/ollama_client.hpp"
#include "testing/support/test_support.hpp"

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
      // A model download that broke off: the message is the same for every cause.
      {"a cause the message does not repeat",
       base::errorWithCause("språkmodellen llama3.2 mangler og kunne ikke lastes ned. Kontroller "
                            "internettforbindelsen og prøv igjen",
                            base::newError("Recv failure: Connection reset by peer")),
       kNet},
      {"aborted", base::errAborted, ""},
  };
  for (const hintCase& c : cases) EXPECT_EQ(launcher::hint(c.err), c.advice) << c.name;
}

// Later rows, each with a line as the tool in question prints it.
TEST(Hint, SchoolNetworkAndPodmanWordings) {
  const std::string kPodmanPort =
      "Port 11434 er allerede i bruk av en annen Podman-container. Stopp den andre containeren "
      "(for eksempel i Podman Desktop) og prøv igjen.";
  const std::string kNameInUse =
      "Det finnes allerede en container som heter ollama, men den kunne ikke tas i bruk. Skriv "
      "«podman rm -f ollama» i Terminal og åpne Fjelltavlaren på nytt. Språkmodellen som er "
      "lastet ned, blir liggende.";
  const std::string kNoVm =
      "Fikk ikke kontakt med den virtuelle Podman-maskinen. Prøv «podman machine stop» og "
      "«podman machine start» i Terminal, eller start Mac-en på nytt.";
  const std::string kRateLimit =
      "Nedlastingstjenesten tar imot for mange nedlastinger fra dette nettverket akkurat nå, "
      "ofte fordi mange maskiner på skolen deler én internettadresse. Vent en time og prøv igjen.";
  const std::string kCertificate =
      "Den sikre forbindelsen ble avvist fordi sertifikatet ikke kunne bekreftes. Skolenettet "
      "undersøker trolig kryptert trafikk. Be IT om å slippe gjennom nedlastingen, "
      "eller prøv et annet nettverk.";
  const std::string kProxy =
      "Skolenettets proxy slapp ikke gjennom nedlastingen. Be IT om hjelp, eller prøv "
      "et annet nettverk.";
  const std::string kCpu =
      "Podman-programmet som er installert, er laget for en annen type prosessor enn denne "
      "Mac-en har. Installer Podman på nytt, i versjonen for Mac med Intel-prosessor.";
  struct wordingCase {
    const char* name;
    base::error err;
    std::string advice;
  };
  const wordingCase cases[] = {
      {"port held by another container (gvproxy before 0.8.7)",
       commandFailure("Error: something went wrong with the request: \"proxy already running\\n\"",
                      "Ollama startet ikke"),
       kPodmanPort},
      {"port held by another container (gvproxy 0.8.7 and later)",
       commandFailure("Error: something went wrong with the request: \"proxy already running for "
                      "tcp on 127.0.0.1:11434\\n\"",
                      "Ollama startet ikke"),
       kPodmanPort},
      {"name in use",
       commandFailure("Error: creating container storage: the container name \"ollama\" is "
                      "already in use by c8c1d2e3f4a5. You have to remove that container to be "
                      "able to reuse that name: that name is already in use",
                      "Ollama startet ikke"),
       kNameInUse},
      {"another name in use is not ours",
       commandFailure("Error: the container name \"ollama-busy\" is already in use by c8c1", "x"),
       ""},
      {"machine down",
       commandFailure("Cannot connect to Podman. Please verify your connection to the Linux "
                      "system using `podman system connection list`, or try `podman machine "
                      "init` and `podman machine start` to manage a new Linux VM\nError: unable "
                      "to connect to Podman socket: failed to connect: dial tcp 127.0.0.1:61253: "
                      "connect: connection refused",
                      "Ollama startet ikke"),
       kNoVm},
      {"registry rate limit",
       commandFailure("Trying to pull docker.io/ollama/ollama:latest...\nError: initializing "
                      "source docker://ollama/ollama:latest: reading manifest latest in "
                      "docker.io/ollama/ollama: toomanyrequests: You have reached your pull rate "
                      "limit. You may increase the limit by authenticating and upgrading: "
                      "https://www.docker.com/increase-rate-limit",
                      "klarte ikke å laste ned Ollama"),
       kRateLimit},
      {"rate limit from the model server",
       base::newError("språkmodellen llama3.2 kunne ikke lastes ned: pull model manifest: 429 Too "
                      "Many Requests"),
       kRateLimit},
      {"inspecting proxy, podman",
       commandFailure("Trying to pull docker.io/ollama/ollama:latest...\nError: initializing "
                      "source docker://ollama/ollama:latest: pinging container registry "
                      "registry-1.docker.io: Get \"https://registry-1.docker.io/v2/\": tls: "
                      "failed to verify certificate: x509: certificate signed by unknown "
                      "authority",
                      "klarte ikke å laste ned Ollama"),
       kCertificate},
      {"inspecting proxy, libcurl",
       base::newError("SSL certificate problem: self-signed certificate in certificate chain"),
       kCertificate},
      {"proxy refuses",
       base::newError("språkmodellen llama3.2 kunne ikke lastes ned: pull model manifest: Get "
                      "\"https://registry.ollama.ai/v2/library/llama3.2/manifests/latest\": "
                      "proxyconnect tcp: dial tcp 10.0.0.1:3128: connect: connection refused"),
       kProxy},
      {"proxy wants a password",
       commandFailure("Error: initializing source docker://ollama/ollama:latest: pinging "
                      "container registry registry-1.docker.io: Get "
                      "\"https://registry-1.docker.io/v2/\": Proxy Authentication Required",
                      "klarte ikke å laste ned Ollama"),
       kProxy},
      {"SERVFAIL",
       commandFailure("Trying to pull docker.io/ollama/ollama:latest...\nError: initializing "
                      "source docker://ollama/ollama:latest: pinging container registry "
                      "registry-1.docker.io: Get \"https://registry-1.docker.io/v2/\": dial tcp: "
                      "lookup registry-1.docker.io on 127.0.0.53:53: server misbehaving",
                      "klarte ikke å laste ned Ollama"),
       kNet},
      {"download retries used up",
       base::newError("språkmodellen llama3.2 kunne ikke lastes ned: max retries exceeded: Get "
                      "\"https://dd20.r2.cloudflarestorage.com/ollama/data\": read tcp "
                      "10.88.0.2:41234->104.18.2.1:443: read: connection reset by peer"),
       kNet},
      {"slow TLS", base::newError("net/http: TLS handshake timeout"), kNet},
      {"Intel Mac with an Apple silicon podman",
       base::newError("klarte ikke å lese listen over Podman-maskiner: klarte ikke å starte "
                      "podman: Bad CPU type in executable"),
       kCpu},
  };
  for (const wordingCase& c : cases) EXPECT_EQ(launcher::hint(c.err), c.advice) << c.name;
}

// The first four rows keep winning over every later one: each of their phrases against
// each phrase of the later rows, written before and after it, as output and as message.
TEST(Hint, EveryPhraseOfTheFirstFourRowsWinsOverEveryLaterPhrase) {
  struct firstRow {
    std::vector<std::string> phrases;
    std::string advice;
  };
  const firstRow firstRows[] = {
      {{"no space left"}, kDisk},
      {{"could not resolve", "no such host", "network is unreachable", "i/o timeout",
        "temporary failure in name resolution"},
       kNet},
      {{"address already in use"}, kPort},
      {{"vfkit", "applehv", "krunkit"}, kVm},
  };
  const std::vector<std::string> laterPhrases = {
      "proxy already running",
      "\"ollama\" is already in use",
      "cannot connect to podman",
      "unable to connect to podman socket",
      "toomanyrequests",
      "too many requests",
      "x509:",
      "certificate signed by unknown authority",
      "certificate verify failed",
      "ssl certificate problem",
      "tls: failed to verify",
      "proxyconnect",
      "proxy authentication required",
      "server misbehaving",
      "tls handshake timeout",
      "connection timed out",
      "connection reset by peer",
      "max retries exceeded",
      "bad cpu type in executable",
  };
  for (const firstRow& row : firstRows) {
    for (const std::string& first : row.phrases) {
      for (const std::string& later : laterPhrases) {
        for (const std::string& text : {later + "; " + first, first + "; " + later}) {
          EXPECT_EQ(launcher::hint(commandFailure(text, "x")), row.advice) << text;
          EXPECT_EQ(launcher::hint(base::newError(text)), row.advice) << text;
        }
      }
    }
  }
}

// A machine that cannot start on this Mac at all: the Podman that fits (macOS 11 and 12),
// or the provider IT set that Intel cannot run; restarting the machine would not help.
TEST(Hint, AMachineThatCannotRunHereGetsTheAdviceForThisMac) {
  const std::string vfkit =
      "Starting machine \"podman-machine-default\"\nError: vfkit exited "
      "unexpectedly with exit code 1";
  const std::string libkrun =
      "Error: libkrun is not supported on Intel based machines. Please revert to the applehv "
      "provider";
  const std::string kLibkrun =
      "Podman er satt opp til å bruke libkrun, som ikke virker på en Mac med Intel-prosessor. Be "
      "IT om å sette provider = \"applehv\" under [machine] i containers.conf, eller om å fjerne "
      "den innstillingen.";
  struct macCase {
    const char* mac;
    std::string output;
    std::string advice;
  };
  const macCase cases[] = {
      {"12.7,x86_64", vfkit,
       "Denne Mac-en (macOS 12.7, Intel) trenger Podman 4.9 (den siste versjonen for macOS 11 og "
       "12). Installasjonen krever passordet til en administrator; spør IT om du ikke har det."},
      {"11.7,arm64", vfkit,
       "Denne Mac-en (macOS 11.7, Apple silicon) trenger Podman 4.9 (den siste versjonen for macOS "
       "11 og 12). Installasjonen krever passordet til en administrator; spør IT om du ikke har "
       "det."},
      {"10.16,x86_64", vfkit,
       "Denne Mac-en (macOS 11, Intel) trenger Podman 4.9 (den siste versjonen for macOS 11 og "
       "12). "
       "Installasjonen krever passordet til en administrator; spør IT om du ikke har det."},
      // From macOS 13 the helper exiting is the machine's own trouble.
      {"13.6,arm64", vfkit, kVm},
      {"15.1,x86_64", vfkit, kVm},
      {"14.5,x86_64", libkrun, kLibkrun},
      {"12.7,x86_64", libkrun, kLibkrun},
      // The rows of a cause of their own still come first.
      {"12.7,x86_64", vfkit + "\nno space left on device", kDisk},
      {"14.5,x86_64", libkrun + "\ndial tcp: lookup quay.io: no such host", kNet},
  };
  for (const macCase& c : cases) {
    testsupport::ScopedEnv seam("FJT_TEST_MACOS", c.mac);
    EXPECT_EQ(launcher::hint(commandFailure(c.output, "klarte ikke å starte Podman-maskinen")),
              c.advice)
        << c.mac << ": " << c.output;
  }
}

TEST(FailureReport, TextIsMessageAdviceAndTheManualPointer) {
  base::error plain = base::newError(
      "klarte ikke å laste ned fjelltavlaren.html. Internett trengs første gang Fjelltavlaren "
      "startes");
  EXPECT_EQ(launcher::failureDialogText(plain), plain.message() + kManual);
  base::error vm = commandFailure("Error: applehv failed", "klarte ikke å starte Podman-maskinen");
  EXPECT_EQ(launcher::failureDialogText(vm), vm.message() + "\n\n" + kVm + kManual);
}

// A refused load gets its own text: the memory advice, or the server's words.
TEST(FailureReport, ARefusedLoadHasItsOwnText) {
  auto refused = [](const std::string& serverText) {
    return base::errorWithPayload("språkmodellen llama3.2 kunne ikke startes: " + serverText,
                                  modelserver::modelLoadRefusal{serverText});
  };
  EXPECT_EQ(launcher::failureDialogText(
                refused("model requires more system memory (3.1 GiB) than is available (1.9 GiB)")),
            "Språkmodellen llama3.2 får ikke plass i minnet til den virtuelle Podman-maskinen, så "
            "nettsiden vil ikke få svar.\n\nÅpne Terminal og skriv:\n\n    podman machine stop\n"
            "    podman machine set --memory 4096\n    podman machine start\n\nÅpne deretter "
            "Fjelltavlaren på nytt.");
  EXPECT_EQ(launcher::failureDialogText(refused("model 'llama3.2' not found")),
            "Språkmodellen llama3.2 kunne ikke startes: model 'llama3.2' not found" + kManual);
  // A server may say a megabyte; the dialog shows the start of it.
  std::string text = launcher::failureDialogText(refused(std::string(1 << 20, 'x')));
  EXPECT_EQ(text, "Språkmodellen llama3.2 kunne ikke startes: " + std::string(2000, 'x') + " …" +
                      kManual);
  // Found under a context too, as the failure report walks the chain.
  EXPECT_EQ(
      launcher::failureDialogText(base::wrap(refused("llama runner process has terminated"), "x")),
      "Språkmodellen llama3.2 kunne ikke startes: llama runner process has terminated" + kManual);
}

}  // namespace
