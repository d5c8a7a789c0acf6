#include "base/punycode.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace base {

namespace {

// RFC 3492's parameters for Punycode.
constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;

uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char digit(uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// The code points of valid UTF-8, Latin-1 capitals lowered; nothing for invalid text.
std::optional<std::vector<uint32_t>> codePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8SequenceLength(s, i);
    if (len == 0) return std::nullopt;
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
    uint32_t cp = len == 1   ? b(0)
                  : len == 2 ? ((b(0) & 0x1F) << 6) | (b(1) & 0x3F)
                  : len == 3 ? ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)
                             : ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) |
                                   ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (cp >= 'A' && cp <= 'Z') cp += 0x20;
    if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) cp += 0x20;
    out.push_back(cp);
    i += len;
  }
  return out;
}

// RFC 3492 section 6.3; nothing when a count would overflow (a label far longer than
// any name).
std::optional<std::string> punycode(const std::vector<uint32_t>& input) {
  std::string out;
  for (uint32_t c : input)
    if (c < 0x80) out += static_cast<char>(c);
  const uint32_t basic = static_cast<uint32_t>(out.size());
  if (basic > 0) out += '-';
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias, handled = basic;
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  while (handled < input.size()) {
    uint32_t m = kMax;
    for (uint32_t c : input)
      if (c >= n && c < m) m = c;
    if ((m - n) > (kMax - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (uint32_t c : input) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      uint32_t q = delta;
      for (uint32_t k = kBase;; k += kBase) {
        uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

std::string asciiHostName(std::string_view host) {
  bool ascii = true;
  for (char c : host) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return toLower(host);
  std::string out;
  for (const std::string& label : split(host, '.')) {
    std::optional<std::vector<uint32_t>> cps = codePoints(label);
    if (!cps) return toLower(host);
    bool labelAscii = true;
    for (uint32_t c : *cps) labelAscii = labelAscii && c < 0x80;
    std::string part;
    if (labelAscii) {
      for (uint32_t c : *cps) part += static_cast<char>(c);
    } else {
      std::optional<std::string> encoded = punycode(*cps);
      if (!encoded) return toLower(host);
      part = "xn--" + *encoded;
    }
    out += part;
    out += '.';
  }
  out.pop_back();  // split gives at least one label, each followed by a dot here
  return out;
}

}  // namespace base
