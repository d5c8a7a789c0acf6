#include "launcher/repair_kind.hpp"

#include <gtest/gtest.h>

#include <string>

#include "bridge/runner.hpp"
#include "modelserver/ollama_client.hpp"

namespace {

using launcher::machineMemory;
using launcher::repairKind;

// A command that failed with `output`, under the launch's context for it.
base::error failed(const std::string& cmd, const std::string& output, const std::string& context) {
  bridge::cmdError ce{cmd, 125, output};
  std::string message = ce.message();
  return base::wrap(base::errorWithPayload(std::move(message), std::move(ce)), context);
}

base::error refusal(const std::string& serverText) {
  return base::errorWithPayload("språkmodellen llama3.2 kunne ikke startes: " + serverText,
                                modelserver::modelLoadRefusal{serverText});
}

const std::string kMemory =
    "model requires more system memory (3.1 GiB) than is available (1.9 GiB)";
const std::string kStartMachine = "klarte ikke å starte Podman-maskinen";
const std::string kNotStarted = "Ollama startet ikke";
const std::string kCannotConnect =
    "Cannot connect to Podman. Please verify your connection to the Linux system using `podman "
    "system connection list`, or try `podman machine init` and `podman machine start` to manage "
    "a new Linux VM\nError: unable to connect to Podman socket: failed to connect: dial tcp "
    "127.0.0.1:61253: connect: connection refused";
const std::string kNameInUse =
    "Error: creating container storage: the container name \"ollama\" is already in use by 3f1c. "
    "You have to remove that container to be able to reuse that name: that name is already in "
    "use";

TEST(ChooseRepair, FromTheAdviceRowWhatFailedAndTheMachinesMemory) {
  struct kindCase {
    const char* what;
    base::error err;
    machineMemory memory;  // what the machine list would say
    repairKind kind;
  };
  const machineMemory small{.runningMiB = 2048, .wantedMiB = 4096};
  const kindCase cases[] = {
      {"vfkit exited",
       failed("podman machine start", "Error: vfkit exited unexpectedly", kStartMachine), small,
       repairKind::machine},
      {"applehv in the message only", base::newError("applehv: VM did not start"), small,
       repairKind::machine},
      {"the machine cannot be reached",
       failed("podman volume create ollama_storage", kCannotConnect,
              "klarte ikke å opprette volumet ollama_storage"),
       small, repairKind::machine},
      {"the server never answered", base::newError("Ollama svarte ikke på http://localhost:11434"),
       small, repairKind::machine},
      {"the same words inside another failure",
       base::newError("fikk ikke kontakt med Ollama: Ollama svarte ikke på http://localhost:11434"),
       small, repairKind::none},
      {"an earlier row wins over vfkit",
       failed("podman machine start", "no space left on device; vfkit exited", kStartMachine),
       small, repairKind::none},
      {"the name is taken", failed("podman run -d …", kNameInUse, kNotStarted), small,
       repairKind::container},
      {"the existing container will not start",
       failed("podman start ollama", "Error: unable to start container \"c8c1\": crun: setrlimit",
              kNotStarted),
       small, repairKind::container},
      {"…but an advice row applies: the port",
       failed("podman start ollama", "listen tcp 127.0.0.1:11434: bind: address already in use",
              kNotStarted),
       small, repairKind::none},
      {"a new container that will not start",
       failed("podman run -d -e OLLAMA_ORIGINS=* …", "Error: crun: setrlimit", kNotStarted), small,
       repairKind::none},
      {"the start outlived its limit",
       base::wrap(base::newError("«podman start ollama» brukte for lang tid"), kNotStarted), small,
       repairKind::none},
      {"too little memory in the running machine", refusal(kMemory), small, repairKind::memory},
      {"as much as the rule gives",
       refusal(kMemory),
       {.runningMiB = 4096, .wantedMiB = 4096},
       repairKind::none},
      {"more than the rule gives",
       refusal(kMemory),
       {.runningMiB = 8192, .wantedMiB = 4096},
       repairKind::none},
      {"a small Mac's rule",
       refusal(kMemory),
       {.runningMiB = 2048, .wantedMiB = 3072},
       repairKind::memory},
      {"no machine runs: not Podman's server",
       refusal(kMemory),
       {.runningMiB = std::nullopt, .wantedMiB = 4096},
       repairKind::none},
      {"another refusal", refusal("llama runner process has terminated: signal: killed"), small,
       repairKind::none},
      {"a refusal in an advice row's words", refusal("vfkit: cannot connect to Podman"), small,
       repairKind::none},
      {"the internet", failed("podman pull docker.io/ollama/ollama", "no such host", "x"), small,
       repairKind::none},
      {"a matching text is no refusal without the server's word",
       base::newError("requires more system memory"), small, repairKind::none},
      {"the page", base::newError("klarte ikke å laste ned fjelltavlaren.html."), small,
       repairKind::none},
      {"the teacher stopped", base::errAborted, small, repairKind::none},
  };
  for (const kindCase& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    repairKind kind = launcher::chooseRepair(c.err, [&] {
      ++asked;
      return c.memory;
    });
    EXPECT_EQ(kind, c.kind);
    // The machine list is read only for a refusal for want of memory.
    bool memoryRefusal =
        base::findPayload<modelserver::modelLoadRefusal>(c.err) &&
        base::findPayload<modelserver::modelLoadRefusal>(c.err)->serverText == kMemory;
    EXPECT_EQ(asked, memoryRefusal ? 1 : 0);
  }
}

// A certificate that could not be trusted gets the cure only where the Mac adds roots
// that the machine or the container lacks; other failures never ask.
TEST(ChooseRepair, TheRootsCureOnlyForACertificateWhereAPartLacksTheMacsRoots) {
  const machineMemory small{.runningMiB = 2048, .wantedMiB = 4096};
  const base::error modelDownload = base::newError(
      "klarte ikke å laste ned språkmodellen llama3.2: pull model manifest: Get "
      "\"https://registry.ollama.ai/v2/library/llama3.2/manifests/latest\": tls: failed to verify "
      "certificate: x509: certificate signed by unknown authority");
  const base::error imagePull =
      failed("podman pull docker.io/ollama/ollama",
             "Error: initializing source: tls: failed to verify certificate: x509: certificate "
             "signed by unknown authority",
             "klarte ikke å laste ned Ollama");
  struct rootsCase {
    const char* what;
    base::error err;
    bool lacking;
    repairKind kind;
    int asked;
  };
  const rootsCase cases[] = {
      {"the model's download, a part lacks the roots", modelDownload, true, repairKind::roots, 1},
      {"the model's download, both have them", modelDownload, false, repairKind::none, 1},
      {"the image's pull, a part lacks the roots", imagePull, true, repairKind::roots, 1},
      {"the internet, not a certificate",
       failed("podman pull docker.io/ollama/ollama", "no such host", "x"), true, repairKind::none,
       0},
      {"a container in the way", failed("podman run", kNameInUse, kNotStarted), true,
       repairKind::container, 0},
  };
  for (const rootsCase& c : cases) {
    SCOPED_TRACE(c.what);
    int asked = 0;
    repairKind kind = launcher::chooseRepair(
        c.err, [&] { return small; },
        [&] {
          ++asked;
          return c.lacking;
        });
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(asked, c.asked);
  }
  // Without anyone to ask, nothing lacks: the advice stays advice.
  EXPECT_EQ(launcher::chooseRepair(modelDownload, [&] { return small; }), repairKind::none);
}

}  // namespace
