/*
 * Exercises the path of a typed secret: normalize_access_code() trims it and folds its digits,
 * hash_secret() turns a secret into a salted PBKDF2 text, and verify_secret() compares typed input
 * with such a text or with an old plain value. The stored text carries its own iteration count, so
 * a hash outlives a change of the setting. The fixture sets a low count of 1000 to keep the
 * hashing quick.
 */
#include "server/security/secrets.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/security/security_world.h"

namespace tavek::security {
namespace {

using testing::SecurityWorld;

TEST(NormalizeAccessCode, TrimsAndFoldsDigitsOnly) {
  EXPECT_EQ(normalize_access_code(" ١٢٣٤٥٦ "), "123456");
  EXPECT_EQ(normalize_access_code("۱۲۳"), "123");
  EXPECT_EQ(normalize_access_code(Json()), "");
  EXPECT_EQ(normalize_access_code(false), "");
  // False and the number zero count as no code at all, like null, while other numbers are taken as
  // their decimal text.
  EXPECT_EQ(normalize_access_code(0), "");
  EXPECT_EQ(normalize_access_code(4821), "4821");
  // No-break and ideographic spaces are trimmed at the ends like plain ones; the inner space, the
  // letter case and the hyphen stay.
  EXPECT_EQ(normalize_access_code("\u00a0Ab c-1\u3000"), "Ab c-1");
}

TEST(IsHashedSecret, PrefixIsExactAndCaseSensitive) {
  // The prefix alone is enough, so a true result does not promise that the rest can be parsed.
  // Verification has to cope with broken hashes itself.
  EXPECT_TRUE(is_hashed_secret("pbkdf2_sha256$"));
  EXPECT_FALSE(is_hashed_secret("PBKDF2_SHA256$1$aa$bb"));
  EXPECT_FALSE(is_hashed_secret(" pbkdf2_sha256$1$aa$bb"));
  EXPECT_FALSE(is_hashed_secret(Json()));
}

class HashSecretTest : public SecurityWorld {};

TEST_F(HashSecretTest, FormAndFreshSalt) {
  const std::string a = hash_secret("123456");
  const std::string b = hash_secret("123456");
  EXPECT_NE(a, b);
  ASSERT_TRUE(a.rfind("pbkdf2_sha256$1000$", 0) == 0) << a;
  const std::string rest = a.substr(std::string("pbkdf2_sha256$1000$").size());
  // 32 hex digits of salt, a separator and 64 hex digits of digest, that is 16 and 32 bytes.
  ASSERT_EQ(rest.size(), 32u + 1u + 64u);
  EXPECT_EQ(rest[32], '$');
  EXPECT_EQ(rest.find_first_not_of("0123456789abcdef$"), std::string::npos);
  EXPECT_TRUE(verify_secret("123456", a));
  EXPECT_TRUE(verify_secret("123456", b));
}

TEST_F(HashSecretTest, VerifyTable) {
  const std::string ascii = hash_secret("482913");
  // Hashing does not fold digits but verification does, so the typed text becomes 482913 and
  // misses this hash. A secret in such digits must be normalized before it is hashed, or it can
  // never be verified.
  const std::string arabic_digits = hash_secret("٤٨٢٩١٣");  // hashed unchanged
  struct Case {
    const char* typed;
    std::string stored;
    bool expected;
  };
  const Case cases[] = {
      {"482913", ascii, true},
      {"  482913\t", ascii, true},
      {"٤٨٢٩١٣", ascii, true},
      {"۴۸۲۹۱۳", ascii, true},
      {"482914", ascii, false},
      {"", ascii, false},
      {"٤٨٢٩١٣", arabic_digits, false},  // the typed side is always folded
      {"482913", "482913", true},        // legacy plain values
      {"٤٨٢٩١٣", "482913", true},
      {" 482913 ", "482913", true},
      {"482913", " 482913", false},  // only the typed side is trimmed
      {"رمز", "رمز", true},
      {"رمز", "رمس", false},
      {"abc", "abcd", false},
      {"", "", false},
      {"x", "", false},
      // Malformed hashes never match and never throw.
      {"x", "pbkdf2_sha256$", false},
      {"x", "pbkdf2_sha256$1000$00", false},
      {"x", "pbkdf2_sha256$0$00112233445566778899aabbccddeeff$" + std::string(64, 'a'), false},
      {"x", "pbkdf2_sha256$-5$00112233445566778899aabbccddeeff$" + std::string(64, 'a'), false},
      {"x", "pbkdf2_sha256$many$00112233445566778899aabbccddeeff$" + std::string(64, 'a'), false},
      {"x", "pbkdf2_sha256$99999999999$00$" + std::string(64, 'a'), false},
      {"x", "pbkdf2_sha256$1000$zz$" + std::string(64, 'a'), false},
      {"x", "pbkdf2_sha256$1000$001$" + std::string(64, 'a'), false},
      {"x", "pbkdf2_sha256$1000$00$" + std::string(63, 'a'), false},
      {"x", "pbkdf2_sha256$1000$00$" + std::string(62, 'a'), false},  // 31-byte digest
      {"x", "pbkdf2_sha256$1000$00$" + std::string(66, 'a'), false},  // 33-byte digest
      {"x", "pbkdf2_sha256$1000$00$" + std::string(64, 'g'), false},
      {"x", "pbkdf2_sha256$1000$٠٠$" + std::string(64, 'a'), false},
      {"x", ascii + "$extra", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_secret(c.typed, c.stored), c.expected) << "typed=" << c.typed << " stored=" << c.stored;
  }
}

TEST_F(HashSecretTest, UpperCaseHexStillVerifies) {
  std::string h = hash_secret("7788");
  // Starts after the prefix, which is matched by exact case. Digits and separators have no upper
  // case, so only the hex letters change.
  for (std::size_t i = std::string("pbkdf2_sha256$").size(); i < h.size(); ++i)
    h[i] = static_cast<char>(std::toupper(h[i]));
  EXPECT_TRUE(verify_secret("7788", h));
}

// The one test at the real cost: the default form, and a setting raised later.
TEST_F(HashSecretTest, DefaultCostHashKeepsVerifyingAfterTheSettingIsRaised) {
  install("", 210000);
  const std::string h = hash_secret("123456");
  // 14 for the prefix with its separator, 6 for the count, 1, 32 for the salt, 1 and 64 for the
  // digest make 118.
  EXPECT_EQ(h.size(), 118u);
  EXPECT_EQ(h.rfind("pbkdf2_sha256$210000$", 0), 0u);
  install("", 300000);
  EXPECT_TRUE(verify_secret(" ١٢٣٤٥٦ ", h));
  // An explicit count wins over the installed setting, which is 300000 here.
  EXPECT_EQ(hash_secret("x", 2000).rfind("pbkdf2_sha256$2000$", 0), 0u);
}

TEST_F(HashSecretTest, NonTextArguments) {
  EXPECT_TRUE(verify_secret(123456, hash_secret(123456)));
  EXPECT_TRUE(verify_secret("123456", 123456));  // legacy plain value stored as a number
  EXPECT_FALSE(verify_secret("0", 0));           // a zero stored value is no value
  // A null input is refused even against the hash of the empty text, so a missing secret can never
  // pass as an empty one.
  EXPECT_FALSE(verify_secret(Json(), hash_secret("")));
}

}  // namespace
}  // namespace tavek::security
