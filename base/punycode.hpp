// Host names in the form the resolver and the proxy rules compare: the ASCII form of an
// internationalised name (RFC 3492 Punycode, "xn--" labels), as Go's proxy rules and
// libcurl's resolver both use it. "blåbær.no" and "xn--blbr-roa2a.no" are one host.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `host` with ASCII letters lowered and every label that holds other characters
// written as "xn--" and its Punycode. Capital letters of Latin-1 (À–Þ) are lowered
// first, so "BLÅBÆR.NO" is the same host as "blåbær.no"; the rest of Unicode's case
// and normalisation mapping is not applied. A host that is not valid UTF-8 is only
// lowered: no resolver would take it either.
std::string asciiHostName(std::string_view host);

}  // namespace base
