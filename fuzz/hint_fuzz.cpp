// hint on any text: a failure's message, or what a failed command printed. The text comes
// from other programs (Podman, the model server, libcurl), so any bytes at all may reach
// it. Besides running clean under the sanitizers, the advice
//   - is valid UTF-8 (it goes into a dialog as it is),
//   - is the same whether the text is the message or the command's output, found on the
//     cause chain (the whole output counts, as the message does),
//   - does not depend on the case of ASCII letters,
//   - comes from a short table: a hint that built advice out of the text would give a new
//     answer for ever more inputs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "bridge/runner.hpp"
#include "fuzz/utf8_oracle.hpp"
#include "launcher/hint.hpp"

namespace {

std::string upperAscii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "hint_fuzz: %s\n  first:  \"%s\"\n  second: \"%s\"\n", what, a.c_str(),
               b.c_str());
  std::abort();
}

// Far more than the advice table will ever have rows.
constexpr size_t kMostAdvice = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string asMessage = launcher::hint(base::newError(text));

  // The command's output, one cause below the error the launcher reports. The messages
  // start with a line feed, which no phrase contains, so they cannot complete a phrase
  // that the output's last bytes begin.
  bridge::cmdError failed{"podman machine start", 125, text};
  const base::error fromCommand =
      base::wrap(base::errorWithPayload(std::string("\n"), std::move(failed)), "\n");
  const std::string asOutput = launcher::hint(fromCommand);
  if (asOutput != asMessage) fail("message and command output disagree", asMessage, asOutput);

  const std::string shouted = launcher::hint(base::newError(upperAscii(text)));
  if (shouted != asMessage)
    fail("the case of ASCII letters changed the advice", asMessage, shouted);

  if (!fuzzoracle::validUtf8(asMessage)) fail("advice is not valid UTF-8", asMessage, "");

  static std::set<std::string> seen;
  if (!asMessage.empty() && seen.insert(asMessage).second && seen.size() > kMostAdvice)
    fail("more distinct advice texts than any table holds", asMessage, "");
  return 0;
}
