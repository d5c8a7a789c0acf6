// Built everywhere but on a Mac, in place of sha256_apple.cpp.
#include <openssl/evp.h>

#include "classroom/sha256.hpp"

namespace classroom {

namespace {

// SHA-256 fetched from OpenSSL's providers once for the process, as OpenSSL 3 advises:
// an implicit fetch at every sum looks the method up again, and the last context to let
// go of it frees it, on whatever thread that context ends (a package stream's ends on
// the runner's feeder). Kept to the end, it is never freed while in use.
const EVP_MD* sha256Method() {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (fetched) return fetched;
#endif
  return EVP_sha256();
}

}  // namespace

struct sha256::state {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, sha256Method(), nullptr) == 1;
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
