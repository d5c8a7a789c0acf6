#include "base/json_read.hpp"

#include <charconv>

#include "base/text.hpp"
#include "texts/texts.hpp"

namespace base {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits of a \u escape at p (p + 4 <= end), or -1.
int32_t hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hexValue(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The UTF-8 form of the code point cp (not a surrogate) into out; returns its length.
size_t encodeUtf8(uint32_t cp, char (&out)[4]) {
  auto byte = [](uint32_t b) { return static_cast<char>(static_cast<unsigned char>(b)); };
  if (cp < 0x80) {
    out[0] = byte(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = byte(0xC0 | (cp >> 6));
    out[1] = byte(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = byte(0xE0 | (cp >> 12));
    out[1] = byte(0x80 | ((cp >> 6) & 0x3F));
    out[2] = byte(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | (cp >> 18));
  out[1] = byte(0x80 | ((cp >> 12) & 0x3F));
  out[2] = byte(0x80 | ((cp >> 6) & 0x3F));
  out[3] = byte(0x80 | (cp & 0x3F));
  return 4;
}

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

void jsonReader::skipSpace() {
  while (p_ != end_ && isSpace(*p_)) ++p_;
}

void jsonReader::fail(std::string_view what) {
  if (failed()) return;
  err_ = newError(texts::jsonInvalidAt(what, static_cast<size_t>(p_ - begin_) + 1));
  p_ = end_;
}

void jsonReader::failHere() {
  if (p_ == end_) {
    if (!failed()) err_ = newError(texts::jsonEndsMidValue());
    return;
  }
  auto c = static_cast<unsigned char>(*p_);
  if (c >= 0x20 && c < 0x7F) {
    fail(texts::jsonUnexpectedChar(static_cast<char>(c)));
  } else {
    fail(texts::jsonUnexpectedByte(c));
  }
}

bool jsonReader::push() {
  if (++depth_ <= maxDepth_) return true;
  fail(texts::jsonTooDeep(maxDepth_));
  return false;
}

jsonReader::kind jsonReader::peek() {
  skipSpace();
  if (failed() || p_ == end_) return kind::none;
  switch (*p_) {
    case '{':
      return kind::object;
    case '[':
      return kind::array;
    case '"':
      return kind::text;
    case 't':
    case 'f':
      return kind::boolean;
    case 'n':
      return kind::null;
    default:
      return *p_ == '-' || isDigit(*p_) ? kind::number : kind::none;
  }
}

bool jsonReader::literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) >= word.size() && std::string_view(p_, word.size()) == word) {
    p_ += word.size();
    return true;
  }
  // Point at the first byte that differs.
  for (char w : word) {
    if (p_ == end_ || *p_ != w) break;
    ++p_;
  }
  failHere();
  return false;
}

// JSON's number grammar, as Go's scanner has it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool jsonReader::number(bool& isInteger) {
  isInteger = true;
  if (p_ != end_ && *p_ == '-') ++p_;
  if (p_ == end_ || !isDigit(*p_)) {
    failHere();
    return false;
  }
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && *p_ == '.') {
    isInteger = false;
    ++p_;
    if (p_ == end_ || !isDigit(*p_)) {
      failHere();
      return false;
    }
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    isInteger = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_ || !isDigit(*p_)) {
      failHere();
      return false;
    }
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  return true;
}

// At the backslash. Decodes one escape (two for a surrogate pair) into out[0..n).
bool jsonReader::escape(char (&out)[4], size_t& n) {
  ++p_;
  if (p_ == end_) {
    failHere();
    return false;
  }
  char simple = 0;
  switch (*p_) {
    case '"':
    case '\\':
    case '/':
      simple = *p_;
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      fail(texts::jsonBadEscape());
      return false;
  }
  if (simple) {
    ++p_;
    out[0] = simple;
    n = 1;
    return true;
  }
  ++p_;
  int32_t unit = end_ - p_ >= 4 ? hex4(p_) : -1;
  if (unit < 0) {
    fail(texts::jsonBadUnicodeEscape());
    return false;
  }
  p_ += 4;
  auto cp = static_cast<uint32_t>(unit);
  if (cp >= 0xD800 && cp <= 0xDFFF) {
    // Only a high surrogate followed at once by an escaped low one is a character; any
    // other surrogate is U+FFFD, and what follows it is read on its own.
    int32_t low = -1;
    if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') low = hex4(p_ + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
      p_ += 6;
    } else {
      cp = kReplacement;
    }
  }
  n = encodeUtf8(cp, out);
  return true;
}

bool jsonReader::text(std::string* out, size_t maxBytes) {
  ++p_;  // the opening quote
  bool fits = true;
  // From the first byte that does not fit on, nothing is kept, but the text is still
  // checked to its end.
  auto keep = [&](std::string_view piece) {
    if (!out) return;
    if (piece.size() > maxBytes - out->size()) {
      fits = false;
      out = nullptr;
      return;
    }
    out->append(piece);
  };
  const char* run = p_;  // plain bytes not yet kept
  auto flush = [&] { keep(std::string_view(run, static_cast<size_t>(p_ - run))); };
  for (;;) {
    while (p_ != end_) {
      auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++p_;
    }
    if (p_ == end_) {
      failHere();
      return fits;
    }
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      flush();
      ++p_;
      return fits;
    }
    if (c == '\\') {
      flush();
      char decoded[4];
      size_t n = 0;
      if (!escape(decoded, n)) return fits;
      keep(std::string_view(decoded, n));
      run = p_;
    } else if (c < 0x20) {
      fail(texts::jsonControlChar(c));
      return fits;
    } else if (size_t len =
                   utf8SequenceLength(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0);
               len > 0) {
      p_ += len;
    } else {
      flush();
      keep(kReplacementCharacter);
      ++p_;
      run = p_;
    }
  }
}

bool jsonReader::read(std::string& out) {
  return readAtMost(out, std::string::npos) != fit::wrongType;
}

jsonReader::fit jsonReader::readAtMost(std::string& out, size_t maxBytes) {
  switch (peek()) {
    case kind::null:
      literal("null");
      return fit::stored;
    case kind::text: {
      std::string decoded;
      if (!text(&decoded, maxBytes)) return fit::tooLong;
      out = std::move(decoded);
      return fit::stored;
    }
    case kind::none:
      skip();  // the syntax error
      return fit::stored;
    default:
      skip();
      return fit::wrongType;
  }
}

bool jsonReader::read(bool& out) {
  switch (peek()) {
    case kind::null:
      literal("null");
      return true;
    case kind::boolean:
      if (*p_ == 't') {
        if (literal("true")) out = true;
      } else if (literal("false")) {
        out = false;
      }
      return true;
    case kind::none:
      skip();
      return true;
    default:
      skip();
      return false;
  }
}

bool jsonReader::read(int64_t& out) {
  switch (peek()) {
    case kind::null:
      literal("null");
      return true;
    case kind::number: {
      const char* start = p_;
      bool isInteger = false;
      if (!number(isInteger)) return true;
      if (!isInteger) return false;
      int64_t v = 0;
      auto [end, ec] = std::from_chars(start, p_, v);
      if (ec != std::errc() || end != p_) return false;  // out of range
      out = v;
      return true;
    }
    case kind::none:
      skip();
      return true;
    default:
      skip();
      return false;
  }
}

bool jsonReader::enterObject() {
  if (peek() != kind::object || !push()) return false;
  ++p_;
  first_ = true;
  return true;
}

bool jsonReader::enterArray() {
  if (peek() != kind::array || !push()) return false;
  ++p_;
  first_ = true;
  return true;
}

// At a member's name: reads it and the colon after it.
bool jsonReader::memberName(std::string* key) {
  skipSpace();
  if (p_ == end_ || *p_ != '"') {
    failHere();
    return false;
  }
  if (key) key->clear();
  if (!text(key, kMaxJsonKeyBytes) && key) key->clear();
  skipSpace();
  if (p_ == end_ || *p_ != ':') {
    failHere();
    return false;
  }
  ++p_;
  return true;
}

// After "{" or "[" or after an entry: false at the closing bracket (one level up) or on
// a fault; true when a "," (or, first, nothing) leads to the next entry.
bool jsonReader::nextEntry(char closing) {
  if (failed()) return false;
  skipSpace();
  // A "," before the bracket fails later: in memberName, or where the value should be.
  if (p_ != end_ && *p_ == closing) {
    ++p_;
    --depth_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (p_ == end_ || *p_ != ',') {
      failHere();
      return false;
    }
    ++p_;
  }
  first_ = false;
  return true;
}

bool jsonReader::nextMember(std::string& key) {
  return nextEntry('}') && memberName(&key);
}

bool jsonReader::nextElement() {
  return nextEntry(']');
}

void jsonReader::skip() {
  skipping_.clear();
  for (;;) {
    // A value.
    skipSpace();
    if (failed()) return;
    if (p_ == end_) return failHere();
    bool closed = false;  // the value is complete
    switch (*p_) {
      case '{':
      case '[': {
        const bool object = *p_ == '{';
        if (!push()) return;
        ++p_;
        skipping_.push_back(object);
        skipSpace();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          --depth_;
          skipping_.pop_back();
          closed = true;
        } else if (object && !memberName(nullptr)) {
          return;
        }
        break;
      }
      case '"':
        text(nullptr, 0);
        closed = true;
        break;
      case 't':
        literal("true");
        closed = true;
        break;
      case 'f':
        literal("false");
        closed = true;
        break;
      case 'n':
        literal("null");
        closed = true;
        break;
      default: {
        bool isInteger = false;
        number(isInteger);
        closed = true;
      }
    }
    if (failed()) return;
    if (!closed) continue;
    // After a value: close what ends here, then on to the next member or element.
    for (;;) {
      if (skipping_.empty()) return;
      const bool object = skipping_.back();
      skipSpace();
      if (p_ != end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        --depth_;
        skipping_.pop_back();
        continue;
      }
      if (p_ == end_ || *p_ != ',') return failHere();
      ++p_;
      if (object && !memberName(nullptr)) return;
      break;
    }
  }
}

bool jsonReader::atEnd() {
  skipSpace();
  return !failed() && p_ == end_;
}

}  // namespace base
