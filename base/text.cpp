#include "base/text.hpp"

namespace base {

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// The table of well-formed sequences in the Unicode standard.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  if (b < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return len;
}

namespace {

// Appends at most `maxChars` characters of `s`, repaired, to `out`; returns where in
// `s` it stopped.
size_t appendValidUtf8(std::string_view s, size_t maxChars, std::string& out) {
  size_t i = 0;
  for (size_t chars = 0; i < s.size() && chars < maxChars; ++chars) {
    if (size_t len = utf8SequenceLength(s, i); len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append(kReplacementCharacter);
      ++i;
    }
  }
  return i;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendValidUtf8(s, s.size(), out);
  return out;
}

std::string boundedText(std::string_view s, size_t maxChars) {
  std::string out;
  // A character of the kept part takes at most 4 bytes: a huge text costs no more
  // than that here.
  out.reserve((maxChars < s.size() / 4 ? maxChars * 4 : s.size()) + 4);
  if (appendValidUtf8(s, maxChars, out) < s.size()) out += " …";
  return out;
}

namespace {
bool isControl(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}
}  // namespace

namespace {
std::string escaped(std::string_view s, bool keepLines) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // A carriage return right before a line feed is part of a CR LF line end, which a
    // dialog shows too: kept, so the log holds what the dialog does.
    const bool endsACrLfLine = c == '\r' && i + 1 < s.size() && s[i + 1] == '\n';
    if (keepLines && (c == '\n' || c == '\t' || endsACrLfLine)) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (isControl(c)) {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto b = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

std::string escapeControls(std::string_view s) {
  return escaped(s, false);
}

std::string escapeControlsKeepingLines(std::string_view s) {
  return escaped(s, true);
}

std::string withoutControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool endsALine = c == '\n' || (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n');
    if (endsALine || !isControl(c)) out += c;
  }
  return out;
}

}  // namespace base
