// chooseRepair on any text: a failure's message, what a failed command printed, or the
// model server's words when it refused the model. The text comes from other programs,
// so any bytes may reach it. Besides running clean under the sanitizers:
//   - the machine list is asked for only when the server refused for want of memory,
//     and a refusal gets the memory repair, or none, and exactly when the running
//     machine has less memory than the rule gives;
//   - a failure that is no refusal never gets the memory repair; it gets the machine or
//     the container repair only where hint chose that repair's advice row, or chose
//     none at all;
//   - what a command printed counts without regard to the case of ASCII letters, as
//     the advice does.
//
// Input: the first byte picks the shape (a message, a failed container start, a
// refusal) and, for a refusal, the running machine's memory; the rest is the text.
//
// fuzz: -max_len=8192

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/error.hpp"
#include "base/text.hpp"
#include "bridge/runner.hpp"
#include "launcher/hint.hpp"
#include "launcher/repair_kind.hpp"
#include "modelserver/ollama_client.hpp"

namespace {

using launcher::repairKind;

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "repair_kind_fuzz: %s\n  text: \"%s\"\n", what, text.c_str());
  std::abort();
}

std::string upperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

base::error containerStartFailed(const std::string& output) {
  bridge::cmdError failed{"podman start ollama", 125, output};
  std::string message = failed.message();
  return base::wrap(base::errorWithPayload(std::move(message), std::move(failed)),
                    "Ollama startet ikke");
}

struct choice {
  repairKind kind;
  int asked;
};

choice choose(const base::error& err, std::optional<int64_t> runningMiB) {
  int asked = 0;
  repairKind kind = launcher::chooseRepair(err, [&] {
    ++asked;
    return launcher::machineMemory{.runningMiB = runningMiB, .wantedMiB = 4096};
  });
  return {kind, asked};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t shape = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  if (shape % 3 == 2) {
    // 0 to 7584 MiB in steps of 96, or no running machine.
    std::optional<int64_t> running;
    if (shape / 3 < 80) running = int64_t{shape / 3} * 96;
    const base::error refusal = base::errorWithPayload(
        "språkmodellen llama3.2 kunne ikke startes: " + text, modelserver::modelLoadRefusal{text});
    const choice c = choose(refusal, running);
    const bool memoryWords = base::contains(base::toLower(text), "requires more system memory");
    if (c.asked != (memoryWords ? 1 : 0)) fail("the machine list asked for the wrong error", text);
    const bool helps = memoryWords && running && *running < 4096;
    if ((c.kind == repairKind::memory) != helps) fail("memory repair where it cannot help", text);
    if (c.kind != repairKind::memory && c.kind != repairKind::none)
      fail("a refusal got a Podman repair", text);
    if (choose(refusal, running).kind != c.kind) fail("the choice is not the same twice", text);
    return 0;
  }

  const base::error err = shape % 3 == 0 ? base::newError(text) : containerStartFailed(text);
  const choice c = choose(err, 2048);
  if (c.asked != 0) fail("the machine list asked for a failure that is no refusal", text);
  if (c.kind == repairKind::memory)
    fail("the memory repair for a failure that is no refusal", text);
  const std::string advice = launcher::hint(err);
  if (c.kind == repairKind::machine && !advice.empty() &&
      advice != texts::say(texts::id::adviceMachineDidNotStart) &&
      advice != texts::say(texts::id::adviceMachineUnreachable))
    fail("the machine repair under another row's advice", text);
  if (c.kind == repairKind::container && !advice.empty() &&
      advice != texts::say(texts::id::adviceContainerNameTaken))
    fail("the container repair under another row's advice", text);
  if (shape % 3 == 1 && choose(containerStartFailed(upperAscii(text)), 2048).kind != c.kind)
    fail("the case of ASCII letters in the output changed the repair", text);
  return 0;
}
