// The manifest verifier against an independent signer (OpenSSL's own RSA-SHA256): every refusal of
// a key or token with its exact text, and what passes.
#include "update/manifest_verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/json_text.h"
#include "tests/fakes/update_service/fake_update_service.h"
#include "tests/support/refusal.h"
#include "tests/support/test_support.h"

namespace tavek::update {
namespace {

using fakes::update_service::SigningKey;

// main and other are both acceptable and differ just in value, for mismatch cases. small and
// exponent3 each break one rule: the size, or the public exponent.
struct Keys {
  SigningKey main = SigningKey::generate(3072);
  SigningKey other = SigningKey::generate(3072);
  SigningKey small = SigningKey::generate(2048);
  SigningKey exponent3 = SigningKey::generate(3072, 3);
};

// Generating RSA keys is slow, so they are made once, on first use, and shared by the tests. They
// are const, so no test can change them for another.
const Keys& keys() {
  static const Keys k;
  return k;
}

// Bound to main through keyId. A test that verifies with another key has to drop that member or
// start from the plain manifest.
Json good_manifest() {
  Json m = fakes::update_service::manifest("stable", "1.1.1", "RC3");
  m["keyId"] = keys().main.jwk()["kid"];
  return m;
}

// Lets a row join a token by hand from parts that do not belong together, which key.token() would
// not produce.
std::string b64(std::string_view s) { return encoding::base64url_encode(s); }

// The refusal's text, or "" when the call passes.
std::string refusal(const std::function<void()>& fn) { return tavek::testing::message_of(fn); }

// Each row departs from a good key and token in one point, apart from the row that breaks both to
// show that the key is judged first. Rows about the manifest's contents are signed again after the
// change, so their signature holds and the refusal comes from the contents.
TEST(ManifestVerify, RefusalsOfKeysAndTokens) {
  const SigningKey& key = keys().main;
  const Json pub = key.jwk();
  const std::string payload = json::compact(good_manifest());
  const std::string sig = key.sign(payload);
  const std::string token = key.token(payload);
  // The signature is as long as the modulus: 3072 / 8 = 384 bytes. The rows with k-1 and k+1 bytes
  // lie just beside that.
  const std::size_t k = sig.size();

  auto signed_payload = [&](const Json& m) { return key.token(json::compact(m)); };
  auto with = [&](const char* member, Json v) {
    Json m = good_manifest();
    // Null stands for removing the member, as in the row without schema, so this helper cannot
    // give a member the value null.
    if (v.is_null()) {
      m.erase(member);
    } else {
      m[member] = std::move(v);
    }
    return signed_payload(m);
  };
  // Flip one byte of the signature value while keeping its text canonical.
  std::string flipped_sig = sig;
  // Byte 192 of 384: the length stays right, so the size check passes and the refusal has to come
  // from the signature itself.
  flipped_sig[k / 2] = static_cast<char>(flipped_sig[k / 2] ^ 0x01);
  std::string flipped_payload = payload;
  // Sent with the signature of the unchanged payload, which no longer fits.
  flipped_payload[5] = static_cast<char>(flipped_payload[5] ^ 0x01);
  // The modulus itself as a signature: right length, value not below n.
  const std::string n_bytes = *encoding::base64url_decode(pub["n"].get<std::string>());

  // The key is plain JSON so that a row can hold a malformed one. The lambdas run in place and
  // change a copy, which leaves pub good for the other rows.
  struct Case {
    const char* what;
    Json key;
    std::string token;
    std::string message;
  } cases[] = {
      {"kty in lower case",
       [&] {
         Json p = pub;
         p["kty"] = "rsa";
         return p;
       }(),
       token, "invalid update public key"},
      {"a key that is an array", Json::array({pub}), token, "invalid update public key"},
      {"no alg",
       [&] {
         Json p = pub;
         // A missing algorithm is refused and not filled in with a default.
         p.erase("alg");
         return p;
       }(),
       token, "invalid update public key"},
      {"2048 bits", keys().small.jwk(), keys().small.token(payload), "unsupported update public key"},
      {"exponent 3", keys().exponent3.jwk(), keys().exponent3.token(payload),
       "unsupported update public key"},
      {"another key's kid",
       [&] {
         Json p = pub;
         // A kid that is present must equal the id computed from the key itself, so a well-formed
         // id of another key is refused.
         p["kid"] = keys().other.jwk()["kid"];
         return p;
       }(),
       token, "update public key id mismatch"},
      {"a kid outside ASCII",
       [&] {
         Json p = pub;
         p["kid"] = "مفتاح";
         return p;
       }(),
       token, "update public key id mismatch"},
      {"n that is not text",
       [&] {
         Json p = pub;
         // The wrong type is reported with the text for bad encoding, not with the one for an
         // invalid key.
         p["n"] = 5;
         return p;
       }(),
       token, "invalid base64url encoding"},
      {"a bad key before a bad token",
       [&] {
         Json p = pub;
         // Key and token are both bad here; the expected text is the key's.
         p["alg"] = "RS512";
         return p;
       }(),
       "garbage", "invalid update public key"},
      {"empty token", pub, "", "invalid update manifest format"},
      {"two parts", pub, "TVU1." + b64(payload), "invalid update manifest format"},
      {"four parts", pub, token + ".AA", "invalid update manifest format"},
      {"tag in lower case", pub, "tvu1." + b64(payload) + "." + b64(sig), "invalid update manifest format"},
      {"empty payload part", pub, "TVU1.." + b64(sig), "invalid base64url encoding"},
      {"trailing line break", pub, token + "\n", "invalid base64url encoding"},
      {"padding", pub, "TVU1." + encoding::base64url_encode(payload, true) + "=." + b64(sig),
       "invalid base64url encoding"},
      {"length 4n+1", pub, "TVU1." + b64(payload) + "." + b64(sig) + "A", "invalid base64url encoding"},
      {"non-canonical AB", pub, "TVU1.AB." + b64(sig), "non-canonical base64url encoding"},
      {"signature k-1 bytes", pub, "TVU1." + b64(payload) + "." + b64(sig.substr(1)),
       "invalid update signature size"},
      {"signature k+1 bytes", pub, "TVU1." + b64(payload) + "." + b64(std::string(1, '\0') + sig),
       "invalid update signature size"},
      {"signature equal to n", pub, "TVU1." + b64(payload) + "." + b64(n_bytes),
       "update manifest signature invalid"},
      {"one signature byte flipped", pub, "TVU1." + b64(payload) + "." + b64(flipped_sig),
       "update manifest signature invalid"},
      {"one payload byte flipped", pub, "TVU1." + b64(flipped_payload) + "." + b64(sig),
       "update manifest signature invalid"},
      {"signed by another key", pub, keys().other.token(payload), "update manifest signature invalid"},
      {"payload that is an array", pub, key.token(std::string("[1, 2]")), "update manifest payload invalid"},
      {"product with a trailing blank", pub, with("product", "TavekPro "),
       "update manifest identity invalid"},
      {"no schema", pub, with("schema", Json()), "update manifest identity invalid"},
      {"another key's keyId", pub, with("keyId", keys().other.jwk()["kid"]),
       "update manifest key id mismatch"},
      {"a keyId outside ASCII", pub, with("keyId", "هوية"), "update manifest key id mismatch"},
  };
  for (const auto& c : cases) {
    // A token that passes gives "", which differs from the message of each row, so a wrong
    // acceptance fails too.
    EXPECT_EQ(refusal([&] { verify_update_token(c.token, c.key); }), c.message) << c.what;
  }
  // A token that is not text has no format at all; the key is still judged first.
  EXPECT_EQ(refusal([&] { verify_update_token(Json(42), pub); }), "invalid update manifest format");
  EXPECT_EQ(refusal([&] { verify_update_token(Json(42), Json::array()); }), "invalid update public key");
}

// The key's kid and the manifest's keyId are both optional: missing or empty, they are not
// compared. The rows differ in that alone.
TEST(ManifestVerify, AcceptedTokensComeBackUnchanged) {
  const SigningKey& key = keys().main;
  Json m = good_manifest();
  m["packageSize"] = 12345;
  // Members the verifier does not know must survive, together with nested arrays, text outside
  // ASCII and null.
  m["extra"] = Json::object({{"nested", Json::array({1, "٢", nullptr})}});
  struct Case {
    const char* what;
    Json key;
    Json manifest;
  } cases[] = {
      {"full manifest", key.jwk(), m},
      {"key without kid", key.jwk(false), m},
      {"key with an empty kid",
       [&] {
         Json p = key.jwk();
         p["kid"] = "";
         return p;
       }(),
       m},
      {"no keyId", key.jwk(),
       [&] {
         Json x = m;
         x.erase("keyId");
         return x;
       }()},
      {"empty keyId", key.jwk(),
       [&] {
         Json x = m;
         x["keyId"] = "";
         return x;
       }()},
  };
  for (const auto& c : cases) {
    // Written with spaces, unlike the compact payloads above. The signature covers the bytes as
    // sent, so a verifier that wrote the JSON anew before checking would fail here. Comparing
    // texts also shows that the order of members is kept.
    const std::string payload = json::spaced(c.manifest);
    const Json got = verify_update_token(key.token(payload), c.key);
    EXPECT_EQ(json::spaced(got), payload) << c.what;
  }
  // The normalised key always carries the computed id and nothing else.
  Json extra = key.jwk(false);
  // An extra member is accepted in the input but must be missing from the result.
  extra["use"] = "sig";
  const Json norm = validate_public_key(extra);
  EXPECT_EQ(json::compact(norm), json::compact(Json::object({{"kty", "RSA"},
                                                             {"alg", "RS256"},
                                                             {"n", extra["n"]},
                                                             {"e", extra["e"]},
                                                             {"kid", key.jwk()["kid"]}})));
}

// "AQAB" is the bytes 01 00 01 and "AAEAAQ" is 00 01 00 01, both the number 65537. Signatures
// therefore verify under either, but the key id is computed over the text, so the two ids differ.
TEST(ManifestVerify, ExponentWithALeadingZeroPassesUnderAnotherKeyId) {
  Json aqab = keys().main.jwk(false);
  // The padded form below is right just for this exponent, so the test stops here if the key has
  // another.
  ASSERT_EQ(aqab["e"], "AQAB");
  Json padded = aqab;
  padded["e"] = "AAEAAQ";
  const Json a = validate_public_key(aqab);
  const Json b = validate_public_key(padded);
  EXPECT_NE(a["kid"], b["kid"]);
  EXPECT_EQ(b["e"], "AAEAAQ");
  Json m = good_manifest();
  // Its keyId is the id of the "AQAB" form and would not match the padded key.
  m.erase("keyId");
  EXPECT_EQ(verify_update_token(keys().main.token(json::compact(m)), padded)["channel"], "stable");
}

TEST(ManifestVerify, LargeKeyAndAFixedKeyIdVector) {
  const SigningKey big = SigningKey::generate(4096);
  // good_manifest() would not do, since its keyId belongs to main and would be refused under this
  // key.
  const std::string payload = json::compact(fakes::update_service::manifest("test", "2.0.0", "RC1"));
  // 4096 / 8 = 512 bytes, against 384 for the other keys: the accepted signature size follows the
  // key.
  EXPECT_EQ(big.sign(payload).size(), 512u);
  EXPECT_EQ(verify_update_token(big.token(payload), big.jwk())["version"], "2.0.0");

  // A key id computed apart from this code, over the texts exactly as they stand.
  const Json vector = json::parse(testing::read_data("update_key_id.json"));
  // Guards against a change in how ids are computed, which keys generated in the test could not
  // show, as signer and verifier might change alike.
  EXPECT_EQ(public_key_id(vector["key"]), vector["kid"].get<std::string>());
  EXPECT_EQ(validate_public_key(vector["key"])["kid"], vector["kid"]);
}

TEST(ManifestVerify, EncodingHelpers) {
  // The length is given because the bytes contain a zero, which would end a plain C string.
  EXPECT_EQ(detail::b64ud("AQAB"), std::string("\x01\x00\x01", 3));
  EXPECT_EQ(detail::b64ud("AA"), std::string(1, '\0'));
  EXPECT_EQ(refusal([] { detail::b64ud("a+b/"); }), "invalid base64url encoding");
  // Three characters carry 18 bits for two bytes, so two are left over. "B" ends in 01, which
  // leaves a set bit there; "AAA" would be the canonical text.
  EXPECT_EQ(refusal([] { detail::b64ud("AAB"); }), "non-canonical base64url encoding");
  // 62 is the smallest size that fits: 32 bytes of hash, 19 bytes of prefix naming the hash, and
  // 11 for 00 01, eight FF and a closing 00.
  const std::string em = detail::emsa_sha256("abc", 62);
  EXPECT_EQ(em.size(), 62u);
  EXPECT_EQ(em.substr(0, 3), std::string("\x00\x01\xff", 3));
  // The closing zero, after two leading bytes and eight of FF at positions 2 to 9.
  EXPECT_EQ(em[10], '\0');
  // One byte less would leave seven bytes of FF, below the minimum of eight.
  EXPECT_EQ(refusal([] { detail::emsa_sha256("abc", 61); }), "RSA modulus too small");
}

}  // namespace
}  // namespace tavek::update
