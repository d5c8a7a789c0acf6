#include "base/proxy_hosts.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

#include "base/text.hpp"

namespace base {

namespace {

bool isLoopbackV6(const in6_addr& a) {
  static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
  if (std::equal(std::begin(a.s6_addr), std::end(a.s6_addr), std::begin(loop.s6_addr))) return true;
  // ::ffff:127.x.y.z reaches the IPv4 loopback.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(std::begin(mapped), std::end(mapped), std::begin(a.s6_addr)) &&
         a.s6_addr[12] == 127;
}

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

ipAddress fromV4(const uint8_t (&b)[4]) {
  ipAddress a;
  std::copy(std::begin(kMappedPrefix), std::end(kMappedPrefix), a.bytes.begin());
  std::copy(std::begin(b), std::end(b), a.bytes.begin() + 12);
  a.v4 = true;
  return a;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Go's prefix length: decimal digits, then at most the family's bits. A length of many
// digits is simply too long.
std::optional<int> prefixLength(std::string_view text, int most) {
  if (!allDigits(text)) return std::nullopt;
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  if (text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : text) bits = bits * 10 + (c - '0');
  if (bits > most) return std::nullopt;
  return bits;
}

// A prefix length written for a mapped IPv4 network counts the 96 bits in front.
ipNetwork network(const ipAddress& a, int bits, bool writtenAsV6) {
  if (a.v4 && writtenAsV6) bits = std::max(0, bits - 96);
  return {a, bits};
}

}  // namespace

bool isLoopbackHost(std::string host) {
  host = toLower(host);
  // "localhost." is the same name as "localhost".
  if (!host.empty() && host.back() == '.') host.pop_back();
  // Names under .localhost are reserved for the loopback interface: a proxy could
  // never reach what they mean.
  if (host == "localhost" ||
      (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0))
    return true;
  // inet_aton, not inet_pton: the system's resolver takes "127.1" and "0x7f000001" as
  // loopback addresses too, so libcurl would connect to them directly.
  in_addr v4{};
  if (inet_aton(host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && isLoopbackV6(v6);
}

std::optional<ipAddress> parseIpAddress(std::string_view text) {
  // The system's parser reads up to a NUL: what follows it would pass unseen.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string s(text);
  uint8_t b4[4];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), b4) != 1) return std::nullopt;
    return fromV4(b4);
  }
  ipAddress a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) != 1) return std::nullopt;
  a.v4 = std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), a.bytes.begin());
  return a;
}

bool ipNetwork::contains(const ipAddress& a) const {
  // Go keeps the families apart: ::/0 holds no IPv4 address, 0.0.0.0/0 no IPv6 one.
  if (a.v4 != address.v4) return false;
  const size_t first = a.v4 ? 12 : 0;
  int left = bits;
  for (size_t i = first; i < 16 && left > 0; ++i, left -= 8) {
    const auto mask = static_cast<uint8_t>(left >= 8 ? 0xff : 0xff << (8 - left));
    if ((a.bytes[i] & mask) != (address.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<ipNetwork> parseNetwork(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addressText = text.substr(0, slash);
  std::optional<ipAddress> a = parseIpAddress(addressText);
  if (!a) return std::nullopt;
  const bool writtenAsV6 = addressText.find(':') != std::string_view::npos;
  std::optional<int> bits = prefixLength(text.substr(slash + 1), writtenAsV6 ? 128 : 32);
  if (!bits) return std::nullopt;
  return network(*a, *bits, writtenAsV6);
}

std::optional<ipNetwork> parseShortNetwork(std::string_view text) {
  if (std::optional<ipNetwork> full = parseNetwork(text)) return full;
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts = split(text.substr(0, slash), '.');
  if (parts.size() > 4) return std::nullopt;
  uint8_t b4[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!allDigits(parts[i]) || parts[i].size() > 3) return std::nullopt;
    int value = 0;
    for (char c : parts[i]) value = value * 10 + (c - '0');
    if (value > 255) return std::nullopt;
    b4[i] = static_cast<uint8_t>(value);
  }
  std::optional<int> bits = prefixLength(text.substr(slash + 1), 32);
  if (!bits) return std::nullopt;
  return ipNetwork{fromV4(b4), *bits};
}

std::string networkText(const ipNetwork& n) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (n.address.v4) {
    inet_ntop(AF_INET, n.address.bytes.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, n.address.bytes.data(), text, sizeof text);
  }
  return std::string(text) + "/" + std::to_string(n.bits);
}

}  // namespace base
