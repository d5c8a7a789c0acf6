// The fuzz targets' own reading of UTF-8, written apart from the product's
// base::toValidUtf8 so that an oracle never shares the code it checks.
#pragma once

#include <cstddef>
#include <string_view>

namespace fuzzoracle {

// The number of characters in `s`, or -1 when it is not valid UTF-8 (the table of
// well-formed byte sequences: no overlong forms, no surrogates, nothing above U+10FFFF).
inline long utf8Characters(std::string_view s) {
  long count = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    char32_t cp = 0;
    if (b < 0x80) {
      len = 1;
      cp = b;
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
      return -1;
    }
    if (s.size() - i < len) return -1;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0u) != 0x80u) return -1;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return -1;
    i += len;
    ++count;
  }
  return count;
}

inline bool validUtf8(std::string_view s) {
  return utf8Characters(s) >= 0;
}

}  // namespace fuzzoracle
