// SHA-256 as the platform computes it: CommonCrypto on a Mac (sha256_apple.cpp),
// OpenSSL's libcrypto elsewhere (sha256_openssl.cpp). Never our own: the sum that stands
// between a classroom and a corrupt 2 GB model must be the well-kept one, and the
// platform's tuned code checks a stick at the speed the stick reads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace classroom {

class sha256 {
 public:
  sha256();
  ~sha256();
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;

  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // 64 lower-case hex digits; the hashing ends here. Empty when the platform failed,
  // which no real sum equals.
  std::string hexDigest();

 private:
  struct state;
  std::unique_ptr<state> state_;
};

// The sum of a text held in memory (a manifest of a few kilobytes).
std::string sha256Of(std::string_view text);

// Exactly 64 lower-case hex digits: how pakke.json and the model's file names write a sum.
bool isSha256Hex(std::string_view s);

// How a registry and a model's manifest name content: "sha256:" and its 64 hex digits.
inline constexpr std::string_view kDigestPrefix = "sha256:";
bool isSha256Digest(std::string_view s);

// The 32 bytes of a digest as pakke.json and the model's names write them.
std::string toHex(const unsigned char* bytes, size_t n);

}  // namespace classroom
