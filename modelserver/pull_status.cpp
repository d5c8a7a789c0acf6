#include "modelserver/pull_status.hpp"

#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_read.hpp"

namespace modelserver {

namespace {

enum class field { none, status, error, total, completed };

field fieldOf(std::string_view key) {
  if (key.empty()) return field::none;
  // The first byte picks the one field the key can name ("ſ" begins with 0xC5); a line
  // has a handful of keys and the server writes thousands of lines a minute.
  auto is = [key](std::string_view name, field f) {
    return base::keyIs(key, name) ? f : field::none;
  };
  switch (key[0]) {
    case 's':
    case 'S':
    case '\xC5':
      return is("status", field::status);
    case 'e':
    case 'E':
      return is("error", field::error);
    case 't':
    case 'T':
      return is("total", field::total);
    case 'c':
    case 'C':
      return is("completed", field::completed);
    default:
      return field::none;
  }
}

// The first byte from p on that a plain text does not hold as it is (a quote, a
// backslash, a control byte, anything beyond printable ASCII), or end. The texts are
// most of a line, so this looks at eight bytes at a time: each test below flags, in the
// high bit of a byte, exactly the first byte of the word that it is about (a borrow
// only ever runs upwards from a flagged byte).
const char* firstSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  // Sixteen at a time where the processor has the instructions for it (every x86-64):
  // compared as signed bytes, those of 0x80 and above are below 0x20 too.
  const __m128i kSpace = _mm_set1_epi8(0x20), kDel = _mm_set1_epi8(0x7f),
                kQuote = _mm_set1_epi8('"'), kBackslash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i found =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(x, kSpace), _mm_cmpeq_epi8(x, kDel)),
                     _mm_or_si128(_mm_cmpeq_epi8(x, kQuote), _mm_cmpeq_epi8(x, kBackslash)));
    if (int mask = _mm_movemask_epi8(found)) {
      return p + std::countr_zero(static_cast<unsigned>(mask));
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    for (; end - p >= 8; p += 8) {
      uint64_t x;
      std::memcpy(&x, p, sizeof x);
      const uint64_t quote = x ^ (kOnes * '"');
      const uint64_t backslash = x ^ (kOnes * '\\');
      const uint64_t found = (((x - kOnes * 0x20) & ~x) |            // below 0x20
                              (((x & ~kHighs) + kOnes) | x) |        // 0x7F and above
                              ((quote - kOnes) & ~quote) |           // '"'
                              ((backslash - kOnes) & ~backslash)) &  // '\\'
                             kHighs;
      if (found) return p + std::countr_zero(found) / 8;
    }
  }
  for (; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return p;
  }
  return end;
}

// The server writes each line as a flat object of plain ASCII texts and integers, some
// thousand lines a minute for an hour. This reads exactly that shape in place, without
// copying what it ignores; anything else (escapes, other bytes, nesting, fractions,
// integers out of range) it leaves to the general reader, which decides.
class flatLineReader {
 public:
  explicit flatLineReader(std::string_view line)
      : p_(line.data()), end_(line.data() + line.size()) {}

  detail::flatOutcome read(pullStatus& out) {
    using detail::flatOutcome;
    skipSpace();
    if (!take('{')) return flatOutcome::unsure;
    skipSpace();
    if (take('}')) return finish();
    for (;;) {
      std::string_view key;
      if (!readString(key)) return flatOutcome::unsure;
      if (!takeAfterSpace(':')) return flatOutcome::unsure;
      skipSpaceIfAny();
      field f = fieldOf(key);
      if (p_ == end_) return flatOutcome::unsure;
      if (*p_ == '"') {
        std::string_view text;
        if (!readString(text)) return flatOutcome::unsure;
        if (f == field::total || f == field::completed) return flatOutcome::undecodable;
        if (f == field::status) out.status.assign(text);
        if (f == field::error) out.error.assign(text);
      } else if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
        int64_t number = 0;
        if (!readInteger(number)) return flatOutcome::unsure;
        if (f == field::status || f == field::error) return flatOutcome::undecodable;
        if (f == field::total) out.total = number;
        if (f == field::completed) out.completed = number;
      } else if (takeWord("null")) {
        // leaves the field as it is
      } else if (takeWord("true") || takeWord("false")) {
        if (f != field::none) return flatOutcome::undecodable;
      } else {
        return flatOutcome::unsure;
      }
      if (takeAfterSpace('}')) return finish();
      if (!takeAfterSpace(',')) return flatOutcome::unsure;
      skipSpaceIfAny();
    }
  }

 private:
  detail::flatOutcome finish() {
    skipSpace();
    return p_ == end_ ? detail::flatOutcome::decoded : detail::flatOutcome::unsure;
  }
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // The server writes no white space between tokens, so the byte that must come is
  // looked for first, and white space only where it is not there.
  void skipSpaceIfAny() {
    if (p_ != end_ && static_cast<unsigned char>(*p_) <= ' ') skipSpace();
  }
  bool takeAfterSpace(char c) {
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    skipSpace();
    return take(c);
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool takeWord(std::string_view w) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
      return false;
    p_ += w.size();
    return true;
  }
  // Plain printable ASCII only; an escape or any other byte is left to the general reader.
  bool readString(std::string_view& out) {
    if (!take('"')) return false;
    const char* close = firstSpecial(p_, end_);
    if (close == end_ || *close != '"') return false;
    out = std::string_view(p_, static_cast<size_t>(close - p_));
    p_ = close + 1;
    return true;
  }
  // JSON's integer form only (no fraction, no exponent) that fits in 64 bits. Up to 18
  // digits cannot overflow and are read in the one pass over them; a longer one is left
  // to from_chars, which knows the limit.
  bool readInteger(int64_t& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* digits = p_;
    uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
      // Eight digits at a time: the sizes are ten-digit numbers. The first byte is the
      // lowest, so each step joins neighbours, the earlier one ten, a hundred, ten
      // thousand times the later. A value of more than 18 digits may wrap here; such a
      // number is read again by from_chars below.
      constexpr uint64_t kHighNibbles = 0xF0F0F0F0F0F0F0F0, kZeros = 0x3030303030303030;
      for (uint64_t chunk; end_ - p_ >= 8; p_ += 8) {
        std::memcpy(&chunk, p_, sizeof chunk);
        if ((chunk & kHighNibbles) != kZeros ||
            ((chunk + 0x0606060606060606) & kHighNibbles) != kZeros)
          break;
        chunk -= kZeros;
        chunk = (chunk * 10 + (chunk >> 8)) & 0x00FF00FF00FF00FF;
        chunk = (chunk * 100 + (chunk >> 16)) & 0x0000FFFF0000FFFF;
        chunk = (chunk * 10000 + (chunk >> 32)) & 0xFFFFFFFF;
        value = value * 100000000 + chunk;
      }
    }
    while (p_ != end_ && static_cast<unsigned char>(*p_ - '0') <= 9) {
      value = value * 10 + static_cast<unsigned char>(*p_ - '0');
      ++p_;
    }
    const size_t count = static_cast<size_t>(p_ - digits);
    if (count == 0 || (*digits == '0' && count > 1)) return false;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (count <= 18) {
      out = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
      return true;
    }
    auto [ptr, ec] = std::from_chars(start, p_, out);
    return ec == std::errc() && ptr == p_;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

namespace detail {

flatOutcome readFlatLine(std::string_view line, pullStatus& out) {
  return flatLineReader(line).read(out);
}

std::optional<pullStatus> readAnyLine(std::string_view line) {
  base::jsonReader r(line);
  pullStatus s;
  bool typed = true;
  if (r.enterObject()) {
    std::string key;
    while (r.nextMember(key)) {
      bool ok = true;
      switch (fieldOf(key)) {
        case field::status:
          ok = r.read(s.status);
          break;
        case field::error:
          ok = r.read(s.error);
          break;
        case field::total:
          ok = r.read(s.total);
          break;
        case field::completed:
          ok = r.read(s.completed);
          break;
        case field::none:
          r.skip();
          break;
      }
      if (!ok) typed = false;
    }
  } else if (r.peek() == base::jsonReader::kind::null) {
    r.skip();  // decodes, to an empty status
  } else {
    r.skip();  // not a status, or not JSON
    typed = false;
  }
  if (!r.atEnd() || !typed) return std::nullopt;
  return s;
}

}  // namespace detail

bool decodePullStatus(std::string_view line, pullStatus& out) {
  out.status.clear();
  out.error.clear();
  out.total = 0;
  out.completed = 0;
  switch (detail::readFlatLine(line, out)) {
    case detail::flatOutcome::decoded:
      return true;
    case detail::flatOutcome::undecodable:
      return false;
    case detail::flatOutcome::unsure:
      break;
  }
  std::optional<pullStatus> s = detail::readAnyLine(line);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

std::optional<pullStatus> decodePullStatus(std::string_view line) {
  pullStatus s;
  if (!decodePullStatus(line, s)) return std::nullopt;
  return s;
}

}  // namespace modelserver
