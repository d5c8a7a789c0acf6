#include "classroom/sha256.hpp"

namespace classroom {

std::string sha256Of(std::string_view text) {
  sha256 h;
  h.update(text);
  return h.hexDigest();
}

bool isSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isSha256Digest(std::string_view s) {
  return s.substr(0, kDigestPrefix.size()) == kDigestPrefix &&
         isSha256Hex(s.substr(kDigestPrefix.size()));
}

std::string toHex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace classroom
