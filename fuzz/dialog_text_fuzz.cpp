// The bound on what a failure dialog shows, on any text. A failure's message holds what
// other programs wrote (a command's output, a server's error line), so any bytes at all
// may reach it, and osascript gets the result as one argument. Besides running clean
// under the sanitizers:
//   - boundedText is valid UTF-8 for any input: an invalid byte becomes U+FFFD, one per
//     byte, and valid text is kept as it is;
//   - it holds at most the limit's number of characters, plus " …" when it cut;
//   - it cuts only when the text is longer than the limit, and then only at a character:
//     what it kept is the repaired text's beginning;
//   - the dialog text of a failure starts with the bounded message and ends with the
//     pointer to the manual, so the advice and the pointer are never cut.
// Validity and characters are counted here apart from base/text.cpp.
//
// Input: the first byte picks a limit from 0 to 255 characters; the rest is the text,
// also tried against the dialog's own limit of 2,000.
//
// fuzz: -max_len=8192

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/text.hpp"
#include "fuzz/utf8_oracle.hpp"
#include "launcher/failure_report.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text, size_t limit,
                       std::string_view got) {
  std::fprintf(stderr, "dialog_text_fuzz: %s (limit %zu)\n  text: %zu bytes\n  got:  \"%.*s\"\n",
               what, limit, text.size(), static_cast<int>(got.size()), got.data());
  std::abort();
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void checkBound(std::string_view text, size_t limit) {
  const std::string repaired = base::toValidUtf8(text);
  const long repairedChars = fuzzoracle::utf8Characters(repaired);
  if (repairedChars < 0) fail("the repaired text is not valid UTF-8", text, limit, repaired);
  if (fuzzoracle::utf8Characters(text) >= 0 && repaired != text)
    fail("valid text was changed", text, limit, repaired);
  // One U+FFFD a byte: never more characters than bytes.
  if (static_cast<size_t>(repairedChars) > text.size())
    fail("more characters than the text has bytes", text, limit, repaired);

  const std::string bounded = base::boundedText(text, limit);
  const long chars = fuzzoracle::utf8Characters(bounded);
  if (chars < 0) fail("the bound is not valid UTF-8", text, limit, bounded);
  if (static_cast<size_t>(repairedChars) <= limit) {
    if (bounded != repaired)
      fail("a text within the limit was not kept whole", text, limit, bounded);
    return;
  }
  constexpr std::string_view ending = " …";
  if (static_cast<size_t>(chars) != limit + 2)
    fail("a cut text is not the limit plus the ending long", text, limit, bounded);
  if (bounded.size() < ending.size() || bounded.substr(bounded.size() - ending.size()) != ending)
    fail("a cut text does not end with \" …\"", text, limit, bounded);
  if (!startsWith(repaired, std::string_view(bounded).substr(0, bounded.size() - ending.size())))
    fail("what was kept is not the text's beginning", text, limit, bounded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkBound(text, limit);
  checkBound(text, launcher::kDialogMessageChars);

  const std::string dialog = launcher::failureDialogText(base::newError(std::string(text)));
  const std::string shown = base::boundedText(text, launcher::kDialogMessageChars);
  constexpr std::string_view manual = "\n\nSe også kapittel 9 Feilsøking i bruksanvisningen.";
  if (!startsWith(dialog, shown))
    fail("the dialog does not start with the bounded message", text, launcher::kDialogMessageChars,
         dialog);
  if (dialog.size() < manual.size() || dialog.substr(dialog.size() - manual.size()) != manual)
    fail("the dialog does not end with the pointer to the manual", text,
         launcher::kDialogMessageChars, dialog);
  if (fuzzoracle::utf8Characters(dialog) < 0)
    fail("the dialog text is not valid UTF-8", text, launcher::kDialogMessageChars, dialog);
  return 0;
}
