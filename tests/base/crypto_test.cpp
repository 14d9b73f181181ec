/*
 * Checks the hash, HMAC, key derivation and random functions against known results and lengths.
 * The raw-byte functions are compared through hex_encode, so a mismatch prints as readable text.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/encoding.h"

namespace {

using namespace tavek;

TEST(Crypto, Sha256KnownDigests) {
  EXPECT_EQ(crypto::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Empty input is valid and has a digest of its own.
  EXPECT_EQ(crypto::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::sha256("abc").size(), 32u);
  // The raw and hex forms must describe the same 32 bytes.
  EXPECT_EQ(encoding::hex_encode(crypto::sha256("abc")), crypto::sha256_hex("abc"));
}

TEST(Crypto, HmacSha256Rfc4231) {
  struct Case {
    std::string key, data, mac;
  };
  // The keys cover 20 bytes, 4 bytes and 131 bytes, the last being longer than SHA-256's 64-byte
  // block.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block size is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::hmac_sha256_hex(c.key, c.data), c.mac) << c.data;
    EXPECT_EQ(encoding::hex_encode(crypto::hmac_sha256(c.key, c.data)), c.mac);
  }
  // An empty key with empty data still yields a code and is not treated as an error.
  EXPECT_EQ(crypto::hmac_sha256_hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Without a length argument the result is 32 bytes, 64 hex digits. The last case asks for 40,
// which takes one full 32-byte block and 8 bytes of a second.
TEST(Crypto, Pbkdf2Sha256KnownVectors) {
  EXPECT_EQ(encoding::hex_encode(crypto::pbkdf2_sha256("password", "salt", 1)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(encoding::hex_encode(crypto::pbkdf2_sha256("password", "salt", 4096)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  // Longer outputs span several blocks.
  EXPECT_EQ(encoding::hex_encode(crypto::pbkdf2_sha256("passwordPASSWORDpassword",
                                                       "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40)),
            "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9");
}

TEST(Crypto, RandomBytesHaveTheLengthAskedAndDiffer) {
  // Asking for zero bytes gives an empty string.
  EXPECT_EQ(crypto::random_bytes(0), "");
  // A set drops duplicates, so it reaches size 8 only if all eight draws differ; a chance repeat
  // among 32-byte values is negligible.
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = crypto::random_bytes(32);
    EXPECT_EQ(r.size(), 32u);
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
