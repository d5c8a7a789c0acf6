// Reading JSON into records the way the launcher's peers (written in Go) decode it: one
// value read straight from the text into the fields the caller keeps, keys matched
// without regard to case, unknown members skipped unbuilt, nothing thrown. Whatever a
// text holds, the reader itself keeps nothing but the texts the caller asks for, so a
// hostile body costs no more memory than its own size.
//
// Go's rules, which the model server and Podman apply to what they read and write:
//   - invalid UTF-8 inside a text becomes U+FFFD byte by byte, and so does an escaped
//     UTF-16 surrogate that is not part of a pair ("\ud800");
//   - nesting deeper than kMaxJsonDepth is a syntax error;
//   - null leaves a field as it is; a value of another kind is a type error, which
//     skips that value only, and reading goes on, so that a later syntax error is still
//     found (a syntax error is what Go reports first);
//   - an integer field takes only a number written as an integer that fits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base {

// Go's decoder refuses a value nested deeper than this.
inline constexpr size_t kMaxJsonDepth = 10000;

// A name longer than this matches no record field; the reader checks such a key but
// keeps none of it.
inline constexpr size_t kMaxJsonKeyBytes = 256;

// Reads one JSON value from the start of a text, front to back, as the caller walks it:
//
//   jsonReader r(text);
//   if (r.enterObject()) {
//     std::string key;
//     while (r.nextMember(key)) {
//       if (keyIs(key, "name")) { if (!r.read(name)) /* a type error */; }
//       else r.skip();
//     }
//   }
//   if (r.failed()) ... r.err() ...
//
// After the first syntax error every call reads nothing and returns "nothing there".
class jsonReader {
 public:
  enum class kind { none, null, boolean, number, text, object, array };
  enum class fit { stored, wrongType, tooLong };

  // `maxDepth` below Go's own limit is for a format of ours that never nests deeply, so
  // that a text nested deeper is refused as a syntax error rather than walked.
  explicit jsonReader(std::string_view text, size_t maxDepth = kMaxJsonDepth)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        maxDepth_(maxDepth) {}

  // The kind of the value at the reading position (after white space), without reading
  // it; `none` at the end of the text, after a syntax error, or where no value can begin
  // (reading it then gives the syntax error).
  kind peek();

  // A field of a record, decoded into `out` as Go does; see the rules above. False for
  // a value of another kind (a type error), which is skipped.
  bool read(std::string& out);
  bool read(bool& out);
  bool read(int64_t& out);
  // A text field that is kept only up to `maxBytes` (decoded): a longer text is checked
  // and skipped, `out` stays as it was, and the answer is tooLong.
  fit readAtMost(std::string& out, size_t maxBytes);

  // An object: true when the value here is one (then call nextMember until it is
  // false); false and nothing read when it is not.
  bool enterObject();
  // The next member's name into `key` (empty for a name longer than kMaxJsonKeyBytes:
  // Go gives no field an empty name), ready for its value, which must be read or
  // skipped next; false at the end of the object or on a syntax error.
  bool nextMember(std::string& key);
  // An array, likewise: true when the value here is one; then nextElement until false.
  bool enterArray();
  // True when another element follows, ready to be read or skipped.
  bool nextElement();

  // Skips the value here, checking it and keeping nothing.
  void skip();

  // Whether only white space follows: for a text that must be one value and no more.
  bool atEnd();

  bool failed() const { return static_cast<bool>(err_); }
  // The syntax error ("ugyldig JSON: …" with the position), or an empty error.
  const error& err() const { return err_; }

 private:
  void skipSpace();
  bool push();
  void fail(std::string_view what);
  void failHere();
  bool literal(std::string_view word);
  bool number(bool& isInteger);
  // Reads the text at '"'; appends it to *out, decoded, while it stays within
  // maxBytes (out may be null: check only). False when the text did not fit.
  bool text(std::string* out, size_t maxBytes);
  bool escape(char (&out)[4], size_t& n);
  bool nextEntry(char closing);
  bool memberName(std::string* key);

  const char* begin_;
  const char* p_;
  const char* end_;
  size_t maxDepth_;
  size_t depth_ = 0;
  bool first_ = false;          // just entered an object or array: no member or element read yet
  std::vector<bool> skipping_;  // while skipping: for each open level, whether an object
  error err_;
};

// Whether the member name `key` names the record field `name` (lower-case ASCII
// letters), as Go matches them: an ASCII letter of either case, and also "ſ" (U+017F)
// for s and the Kelvin sign (U+212A) for k, which Unicode folds together with them.
inline bool keyIs(std::string_view key, std::string_view name) {
  if (key == name) return true;  // as the peers write them
  size_t i = 0;
  for (char want : name) {
    if (i == key.size()) return false;
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == want) {
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

}  // namespace base
