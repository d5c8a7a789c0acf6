#include "modelserver/pull_status.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

#include "base/text.hpp"

namespace modelserver {

namespace {

using json = nlohmann::json;

// A SAX reader: no document is built, which keeps a long download stream cheap.
class pullStatusReader : public nlohmann::json_sax<json> {
 public:
  pullStatus value;
  bool typeError = false;

  bool null() override { return scalar(kind::null, nullptr, 0); }
  bool boolean(bool) override { return scalar(kind::other, nullptr, 0); }
  bool number_integer(number_integer_t v) override { return scalar(kind::integer, nullptr, v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return scalar(kind::other, nullptr, 0);
    return scalar(kind::integer, nullptr, static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(kind::other, nullptr, 0);
  }
  bool string(string_t& s) override { return scalar(kind::text, &s, 0); }
  bool binary(binary_t&) override { return scalar(kind::other, nullptr, 0); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      topIsObject_ = true;
    } else if (depth_ == 1) {
      mismatchIfOurs();
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) typeError = true;  // an array is not a status
    if (depth_ == 1) mismatchIfOurs();
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) field_ = fieldOf(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class kind { null, integer, text, other };
  enum class field { none, status, error, total, completed };

  static field fieldOf(const std::string& k) {
    if (k.size() > 9) return field::none;
    std::string lower = base::toLower(k);
    if (lower == "status") return field::status;
    if (lower == "error") return field::error;
    if (lower == "total") return field::total;
    if (lower == "completed") return field::completed;
    return field::none;
  }

  void mismatchIfOurs() {
    if (field_ != field::none) typeError = true;
    field_ = field::none;
  }

  bool scalar(kind k, std::string* text, int64_t number) {
    if (depth_ == 0) {
      // A bare value: null decodes to nothing at all, anything else does not decode.
      if (k != kind::null) typeError = true;
      return true;
    }
    if (depth_ != 1) return true;
    field f = field_;
    field_ = field::none;
    if (f == field::none || k == kind::null) return true;
    bool wantsText = f == field::status || f == field::error;
    if (wantsText ? k != kind::text : k != kind::integer) {
      typeError = true;
      return true;
    }
    switch (f) {
      case field::status:
        value.status = std::move(*text);
        break;
      case field::error:
        value.error = std::move(*text);
        break;
      case field::total:
        value.total = number;
        break;
      case field::completed:
        value.completed = number;
        break;
      case field::none:
        break;
    }
    return true;
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  field field_ = field::none;
};

// Invalid UTF-8 bytes become U+FFFD, as the server's own JSON reader treats them.
std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t j = 1; ok && j < len; ++j) ok = (static_cast<unsigned char>(s[i + j]) >> 6) == 2;
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<pullStatus> decodeValid(std::string_view line, bool& parseFailed) {
  pullStatusReader reader;
  parseFailed = !json::sax_parse(line.begin(), line.end(), &reader);
  if (parseFailed || reader.typeError) return std::nullopt;
  return std::move(reader.value);
}

}  // namespace

namespace {

// The server writes each line as a flat object of plain ASCII strings and integers. This
// reads exactly that shape without building or copying what it ignores; anything else
// (escapes, other bytes, nesting, fractions) goes to the general reader, which decides.
class flatLineReader {
 public:
  enum class outcome { decoded, undecodable, unsure };

  explicit flatLineReader(std::string_view line)
      : p_(line.data()), end_(line.data() + line.size()) {}

  outcome read(pullStatus& out) {
    skipSpace();
    if (!take('{')) return outcome::unsure;
    skipSpace();
    if (take('}')) return finish();
    for (;;) {
      std::string_view key;
      if (!readString(key)) return outcome::unsure;
      skipSpace();
      if (!take(':')) return outcome::unsure;
      skipSpace();
      field f = fieldOf(key);
      if (p_ == end_) return outcome::unsure;
      if (*p_ == '"') {
        std::string_view text;
        if (!readString(text)) return outcome::unsure;
        if (f == field::total || f == field::completed) return outcome::undecodable;
        if (f == field::status) out.status.assign(text);
        if (f == field::error) out.error.assign(text);
      } else if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
        int64_t number = 0;
        if (!readInteger(number)) return outcome::unsure;
        if (f == field::status || f == field::error) return outcome::undecodable;
        if (f == field::total) out.total = number;
        if (f == field::completed) out.completed = number;
      } else if (takeWord("null")) {
        // leaves the field as it is
      } else if (takeWord("true") || takeWord("false")) {
        if (f != field::none) return outcome::undecodable;
      } else {
        return outcome::unsure;
      }
      skipSpace();
      if (take('}')) return finish();
      if (!take(',')) return outcome::unsure;
      skipSpace();
    }
  }

 private:
  enum class field { none, status, error, total, completed };

  static field fieldOf(std::string_view k) {
    auto is = [&](std::string_view name) {
      if (k.size() != name.size()) return false;
      for (size_t i = 0; i < k.size(); ++i) {
        char c = k[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
      }
      return true;
    };
    if (is("status")) return field::status;
    if (is("error")) return field::error;
    if (is("total")) return field::total;
    if (is("completed")) return field::completed;
    return field::none;
  }

  outcome finish() {
    skipSpace();
    return p_ == end_ ? outcome::decoded : outcome::unsure;
  }
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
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
    const char* start = p_;
    while (p_ != end_ && *p_ != '"') {
      auto c = static_cast<unsigned char>(*p_);
      if (c < 0x20 || c >= 0x7f || c == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }
  // JSON's integer form only (no fraction, no exponent) that fits in 64 bits.
  bool readInteger(int64_t& out) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && p_ + 1 != end_ && p_[1] >= '0' && p_[1] <= '9') return false;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    auto [ptr, ec] = std::from_chars(start, p_, out);
    return ec == std::errc() && ptr == p_;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<pullStatus> decodePullStatus(std::string_view line) {
  pullStatus fast;
  switch (flatLineReader(line).read(fast)) {
    case flatLineReader::outcome::decoded:
      return fast;
    case flatLineReader::outcome::undecodable:
      return std::nullopt;
    case flatLineReader::outcome::unsure:
      break;
  }
  bool parseFailed = false;
  std::optional<pullStatus> s = decodeValid(line, parseFailed);
  if (s || !parseFailed) return s;
  std::string repaired = replaceInvalidUtf8(line);
  if (repaired == line) return std::nullopt;
  return decodeValid(repaired, parseFailed);
}

}  // namespace modelserver
