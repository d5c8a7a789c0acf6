// One progress line of the model download, read by both readers: the fast reader of the
// flat lines the server writes and the general reader must give the same answer
// wherever the fast one gives one at all, and decodePullStatus must give that answer,
// also when it decodes into the status of an earlier line.
// Besides, the general reader must take exactly the JSON that nlohmann/json takes,
// wherever the two are meant to agree: for valid UTF-8 with no escaped surrogate, no NUL
// byte (nlohmann stops there) and no byte order mark (nlohmann skips it, Go does not).
//
// fuzz: -max_len=16384

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "modelserver/pull_status.hpp"

namespace {

using modelserver::pullStatus;

bool same(const std::optional<pullStatus>& a, const std::optional<pullStatus>& b) {
  if (!a || !b) return !a && !b;
  return a->status == b->status && a->error == b->error && a->total == b->total &&
         a->completed == b->completed;
}

void print(const char* who, const std::optional<pullStatus>& s) {
  if (!s) {
    std::fprintf(stderr, "%s: undecodable\n", who);
    return;
  }
  std::fprintf(stderr, "%s: status \"%s\" error \"%s\" total %lld completed %lld\n", who,
               s->status.c_str(), s->error.c_str(), static_cast<long long>(s->total),
               static_cast<long long>(s->completed));
}

[[noreturn]] void disagree(const char* what, const std::optional<pullStatus>& a,
                           const std::optional<pullStatus>& b) {
  std::fprintf(stderr, "%s\n", what);
  print("one", a);
  print("other", b);
  std::abort();
}

// nlohmann's verdict on a text as JSON, or none where it cannot judge it as Go would: it
// stops at a number too large for a double, which Go's scanner takes (only a field of
// that type would refuse it).
class nlohmannVerdict : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::optional<bool> valid(std::string_view text) {
    bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), this);
    if (numberOverflow_) return std::nullopt;
    return ok;
  }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool key(string_t&) override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    numberOverflow_ = e.id == 406;
    return false;
  }

 private:
  bool numberOverflow_ = false;
};

// Where nlohmann's idea of valid JSON is meant to be Go's.
bool comparableWithNlohmann(std::string_view line) {
  size_t opened = 0;  // nlohmann has no depth limit
  for (char c : line) opened += c == '[' || c == '{';
  if (opened > base::kMaxJsonDepth) return false;
  if (line.find('\0') != std::string_view::npos) return false;
  if (line.substr(0, 3) == "\xEF\xBB\xBF") return false;
  if (base::toValidUtf8(line) != line) return false;
  for (size_t i = line.find("\\u"); i != std::string_view::npos; i = line.find("\\u", i + 1)) {
    if (i + 3 < line.size() && (line[i + 2] == 'd' || line[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(line[i + 3]) != std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const std::optional<pullStatus> general = modelserver::detail::readAnyLine(line);
  pullStatus flat;
  std::optional<pullStatus> decided;
  switch (modelserver::detail::readFlatLine(line, flat)) {
    case modelserver::detail::flatOutcome::decoded:
      if (!same(flat, general)) disagree("the fast reader decoded it otherwise", flat, general);
      decided = flat;
      break;
    case modelserver::detail::flatOutcome::undecodable:
      if (general) disagree("only the fast reader found it undecodable", std::nullopt, general);
      break;
    case modelserver::detail::flatOutcome::unsure:
      decided = general;
      break;
  }
  if (!same(modelserver::decodePullStatus(line), decided)) {
    disagree("decodePullStatus chose another answer", modelserver::decodePullStatus(line), decided);
  }
  // Decoding into the status of the input before must be decoding into a fresh one.
  static pullStatus reused;
  const bool decoded = modelserver::decodePullStatus(line, reused);
  if (decoded != decided.has_value() || (decoded && !same(reused, decided))) {
    disagree("decoding into a used status gave another answer",
             decoded ? std::optional<pullStatus>(reused) : std::nullopt, decided);
  }
  // Whatever decodes holds only valid UTF-8.
  if (general && (base::toValidUtf8(general->status) != general->status ||
                  base::toValidUtf8(general->error) != general->error)) {
    disagree("invalid UTF-8 in a decoded text", general, std::nullopt);
  }

  if (comparableWithNlohmann(line)) {
    base::jsonReader r(line);
    r.skip();
    const bool ours = r.atEnd();
    const std::optional<bool> theirs = nlohmannVerdict().valid(line);
    if (theirs && ours != *theirs) {
      std::fprintf(stderr, "valid JSON? ours %d, nlohmann %d (%s)\n", ours, *theirs,
                   r.err().message().c_str());
      std::abort();
    }
  }
  return 0;
}
