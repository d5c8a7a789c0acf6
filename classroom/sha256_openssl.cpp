// Built everywhere but on a Mac, in place of sha256_apple.cpp.
#include <openssl/evp.h>

#include "classroom/sha256.hpp"

namespace classroom {

struct sha256::state {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  ~state() { EVP_MD_CTX_free(ctx); }
};

sha256::sha256() : state_(std::make_unique<state>()) {}
sha256::~sha256() = default;

void sha256::update(const void* data, size_t n) {
  if (state_->ok && n > 0) state_->ok = EVP_DigestUpdate(state_->ctx, data, n) == 1;
}

std::string sha256::hexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!state_->ok || EVP_DigestFinal_ex(state_->ctx, digest, &length) != 1 || length != 32) {
    state_->ok = false;
    return "";
  }
  state_->ok = false;  // finished: a further update must not pass for a sum
  return toHex(digest, length);
}

}  // namespace classroom
