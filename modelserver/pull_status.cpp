#include "modelserver/pull_status.hpp"

#include <nlohmann/json.hpp>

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

std::optional<pullStatus> decodePullStatus(std::string_view line) {
  bool parseFailed = false;
  std::optional<pullStatus> s = decodeValid(line, parseFailed);
  if (s || !parseFailed) return s;
  std::string repaired = replaceInvalidUtf8(line);
  if (repaired == line) return std::nullopt;
  return decodeValid(repaired, parseFailed);
}

}  // namespace modelserver
