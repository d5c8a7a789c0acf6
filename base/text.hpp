// Small text helpers shared by every stage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Leading and trailing white space (blank, tab, CR, LF, VT, FF) removed.
std::string_view trim(std::string_view s);
// ASCII letters lowered; other bytes (UTF-8 sequences included) kept as they are.
std::string toLower(std::string_view s);
// Every piece between separators, empty ones included ("a::b" gives three).
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool contains(std::string_view haystack, std::string_view needle);

// U+FFFD, the stand-in for a byte that is not text.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence that starts at s[i] (i < s.size()), or 0
// when the byte there does not begin one.
size_t utf8SequenceLength(std::string_view s, size_t i);

// Valid UTF-8. Each byte that does not begin a well-formed sequence (a stray
// continuation byte, an overlong form, a surrogate, a sequence cut short, a byte never
// used in UTF-8) becomes one U+FFFD, as the decoders of Go (Podman, the model server)
// treat such bytes; valid text comes back unchanged.
std::string toValidUtf8(std::string_view s);

// For a text that must fit on screen (and in one argument of a child): the text as
// toValidUtf8 gives it when it has at most `maxChars` characters (Unicode code points,
// U+FFFD counting as one); otherwise its first `maxChars` characters followed by " …".
// Never splits a character, and never returns more than maxChars + 2 characters.
std::string boundedText(std::string_view s, size_t maxChars);

// Text from outside (a server's words) for one line of the log: a line feed becomes
// \n, a carriage return \r, every other control character (below U+0020, and DEL)
// \xNN, so such text can never forge a line of its own. All else stays as it is.
std::string escapeControls(std::string_view s);
// A command's output for the log: its line feeds (and tabs) kept, so its lines become
// continuation lines, and a carriage return right before a line feed (CR LF line ends);
// every other control character escaped as above.
std::string escapeControlsKeepingLines(std::string_view s);
// The same text for a dialog: line feeds kept, and a carriage return right before one (a
// command's output with CR LF line ends keeps them, as its lines in the log do); every
// other control character left out.
std::string withoutControls(std::string_view s);

}  // namespace base
