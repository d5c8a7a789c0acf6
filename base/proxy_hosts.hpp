// What the two proxy rule sets share: which hosts are this machine's loopback, and
// hosts and networks read as addresses. The environment's NO_PROXY (Go's rules) and
// the Mac's exception list (the Mac's rules) differ in how they read names, not in
// what an address or a network is.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Whether a host (as a URL names it, IPv6 without brackets) reaches this machine's
// loopback: localhost, a name under .localhost, 127.0.0.0/8 in any spelling the
// system's resolver takes, ::1 and ::ffff:127.x.y.z. A proxy could reach none of them.
bool isLoopbackHost(std::string host);

// An IP address as Go compares them: an IPv4 address and the same address mapped into
// IPv6 (::ffff:a.b.c.d) are one address.
struct ipAddress {
  std::array<uint8_t, 16> bytes{};  // IPv4 as ::ffff:a.b.c.d
  bool v4 = false;                  // an IPv4 address, or one mapped into IPv6
  bool operator==(const ipAddress&) const = default;
};
// Strict text forms only, as Go's net.ParseIP: a.b.c.d without leading zeros, or IPv6
// without brackets or zone.
std::optional<ipAddress> parseIpAddress(std::string_view text);

// A network: the addresses whose first `bits` bits (counted in the address's own
// family, 0–32 for IPv4) are the network's.
struct ipNetwork {
  ipAddress address;
  int bits = 0;
  bool contains(const ipAddress& a) const;
};
// "a.b.c.d/n" or "v6/n", as Go's net.ParseCIDR reads them.
std::optional<ipNetwork> parseNetwork(std::string_view text);
// The Mac's exception form as well: an IPv4 network may leave out its trailing zero
// parts ("169.254/16", "10/8").
std::optional<ipNetwork> parseShortNetwork(std::string_view text);
// The network in the form Go reads: "169.254.0.0/16".
std::string networkText(const ipNetwork& n);

}  // namespace base
