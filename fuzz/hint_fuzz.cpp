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
#include "launcher/hint.hpp"

namespace {

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07u;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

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

  if (!validUtf8(asMessage)) fail("advice is not valid UTF-8", asMessage, "");

  static std::set<std::string> seen;
  if (!asMessage.empty() && seen.insert(asMessage).second && seen.size() > kMostAdvice)
    fail("more distinct advice texts than any table holds", asMessage, "");
  return 0;
}
