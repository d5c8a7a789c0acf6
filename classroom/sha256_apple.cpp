// Built on a Mac only, in place of sha256_openssl.cpp: CommonCrypto ships with macOS,
// so the program links nothing else for it.
// The guard keeps the portability check's rule that macOS names stay inside one.
#ifdef __APPLE__
#include <CommonCrypto/CommonDigest.h>

#include <algorithm>

#include "classroom/sha256.hpp"

namespace classroom {

struct sha256::state {
  CC_SHA256_CTX ctx{};
  bool ok = CC_SHA256_Init(&ctx) == 1;
};

sha256::sha256() : state_(std::make_unique<state>()) {}
sha256::~sha256() = default;

void sha256::update(const void* data, size_t n) {
  // CC_LONG is 32 bits wide: a larger piece goes in parts.
  const auto* p = static_cast<const unsigned char*>(data);
  while (state_->ok && n > 0) {
    size_t part = std::min<size_t>(n, 1u << 30);
    state_->ok = CC_SHA256_Update(&state_->ctx, p, static_cast<CC_LONG>(part)) == 1;
    p += part;
    n -= part;
  }
}

std::string sha256::hexDigest() {
  unsigned char digest[CC_SHA256_DIGEST_LENGTH];
  if (!state_->ok || CC_SHA256_Final(digest, &state_->ctx) != 1) {
    state_->ok = false;
    return "";
  }
  state_->ok = false;
  return toHex(digest, sizeof digest);
}

}  // namespace classroom

#endif  // __APPLE__
