#pragma once
// Digest, MAC, key derivation and randomness on OpenSSL.
#include <cstddef>
#include <string>
#include <string_view>

namespace tavek::crypto {

std::string sha256(std::string_view data);      // 32 raw bytes
std::string sha256_hex(std::string_view data);  // 64 lowercase hex characters
// A running SHA-256 for data that arrives or is read piece by piece; digest() ends it.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string digest();      // 32 raw bytes
  std::string hex_digest();  // 64 lowercase hex characters

 private:
  void* ctx_;
};

std::string hmac_sha256(std::string_view key, std::string_view data);      // 32 raw bytes
std::string hmac_sha256_hex(std::string_view key, std::string_view data);  // lowercase hex
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          std::size_t length = 32);
// Cryptographically secure random bytes; throws std::runtime_error if the generator fails.
std::string random_bytes(std::size_t n);
// A random version-4 UUID in its canonical 36-character lower-case form.
std::string uuid4();

}  // namespace tavek::crypto
