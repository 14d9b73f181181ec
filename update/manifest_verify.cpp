/*
 * Decides whether a signed update offer is to be believed and throws at the first rule that does
 * not hold. The key is checked and normalised first; then the token is split and decoded, the
 * signature is raised to the public exponent, and the result is compared with the padded hash
 * block that the payload must give. The payload is parsed as JSON after that comparison, so
 * unsigned text does not reach the parser. Failures inside OpenSSL surface as runtime_error, not
 * as a ValueError.
 */
#include "update/manifest_verify.h"

#include <openssl/bn.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"

namespace tavek::update {

namespace {

// The DigestInfo prefix of a SHA-256 digest (RFC 8017, section 9.2, notes).
const std::string kDerSha256("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20",
                             19);

constexpr int kMinModulusBits = 3072;

[[noreturn]] void refuse(const char* message) { throw ValueError(message); }

// Anything else gives -1, so the "=", "+" and "/" of ordinary base64 are refused, as are spaces.
int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// A member decoded strictly; anything but text is not base64url.
std::string b64ud_member(const Json& obj, const char* name) {
  // A missing or null member goes through b64ud as empty text, which b64ud refuses, so a key
  // without n or e never becomes the number zero.
  const Json* v = value::member(obj, name);
  if (!v || v->is_null()) return detail::b64ud("");
  if (!v->is_string()) refuse("invalid base64url encoding");
  return detail::b64ud(v->get_ref<const std::string&>());
}

bool is_text(const Json* v, std::string_view want) {
  return v && v->is_string() && v->get_ref<const std::string&>() == want;
}

// A set member's text against the expected one, in constant time. Text outside ASCII never equals
// a key id and is refused with the caller's mismatch message.
bool set_text_matches(const Json* v, const std::string& expected) {
  // An unset id passes, because the id is optional; a set one has to agree.
  if (!value::is_set(v)) return true;
  const std::string got = value::text_form(v);
  for (unsigned char c : got) {
    if (c >= 0x80) return false;
  }
  return text::constant_time_equal(got, expected);
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

}  // namespace

namespace detail {

void BignumFree::operator()(bignum_st* b) const { BN_free(b); }

std::string b64ud(std::string_view s) {
  if (s.empty()) refuse("invalid base64url encoding");
  for (char c : s) {
    if (b64url_value(c) < 0) refuse("invalid base64url encoding");
  }
  // Four characters give three bytes; one leftover character carries 6 bits, too few for a byte.
  if (s.size() % 4 == 1) refuse("invalid base64url encoding");
  std::string out;
  out.reserve(s.size() * 3 / 4);
  // At most 12 low bits are pending at a time. Older bits shift out at the top, which is well
  // defined for an unsigned type, and the 0xFF mask hides them until then.
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    acc = (acc << 6) | static_cast<std::uint32_t>(b64url_value(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero. "QQ" decodes to the byte 0x41 and so does "QR", but that byte
  // encodes back to "QQ", so "QR" is refused.
  if (!text::constant_time_equal(encoding::base64url_encode(out, false), s)) {
    refuse("non-canonical base64url encoding");
  }
  return out;
}

// With a null last argument BN_bin2bn allocates the number, and the returned Bignum owns it.
Bignum b2i(std::string_view bytes) {
  Bignum n(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                     nullptr));
  if (!n) throw std::runtime_error("big number could not be made");
  return n;
}

std::string emsa_sha256(std::string_view message, std::size_t k) {
  const std::string t = kDerSha256 + crypto::sha256(message);
  // t is 19 + 32 = 51 bytes; the 11 cover three fixed bytes and at least eight of 0xFF. A 3072-bit
  // key has k = 384 and gets 330 bytes of 0xFF.
  if (k < t.size() + 11) refuse("RSA modulus too small");
  std::string em;
  em.reserve(k);
  em.push_back('\x00');
  em.push_back('\x01');
  em.append(k - t.size() - 3, '\xff');
  em.push_back('\x00');
  em += t;
  return em;
}

}  // namespace detail

std::string public_key_id(const Json& pub) {
  auto member_text = [&](const char* name) {
    const Json* v = value::member(pub, name);
    return v ? value::text_form(v) : std::string();
  };
  // The id hashes this exact text, so a change to the names, the order or the compact style
  // changes the id of an unchanged key.
  Json id = Json::object();
  id["e"] = member_text("e");
  id["kty"] = "RSA";
  id["n"] = member_text("n");
  const std::string text = json::write(id, {json::Style::Compact, true});
  return crypto::sha256_hex(text).substr(0, 24);
}

Json validate_public_key(const Json& pub) {
  if (!pub.is_object() || !is_text(value::member(pub, "kty"), "RSA") ||
      !is_text(value::member(pub, "alg"), "RS256")) {
    refuse("invalid update public key");
  }
  const detail::Bignum n = detail::b2i(b64ud_member(pub, "n"));
  const detail::Bignum e = detail::b2i(b64ud_member(pub, "e"));
  // BN_num_bits counts from the highest set bit, so leading zero bytes in n do not make a short
  // key pass.
  if (BN_num_bits(n.get()) < kMinModulusBits || !BN_is_word(e.get(), 65537)) {
    refuse("unsupported update public key");
  }
  const std::string kid = public_key_id(pub);
  if (!set_text_matches(value::member(pub, "kid"), kid)) refuse("update public key id mismatch");
  Json out = Json::object();
  out["kty"] = "RSA";
  out["alg"] = "RS256";
  // operator[] on a const object needs the member to exist, which the decoding above has
  // established for n and e.
  out["n"] = pub["n"];
  out["e"] = pub["e"];
  out["kid"] = kid;
  return out;
}

Json verify_update_token(const Json& token_value, const Json& pub) {
  const Json key = validate_public_key(pub);
  if (!token_value.is_null() && !token_value.is_string()) refuse("invalid update manifest format");
  const std::string_view token = token_value.is_string()
                                     ? std::string_view(token_value.get_ref<const std::string&>())
                                     : std::string_view();

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = token.find('.', start);
    parts.push_back(
        token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // An empty token still yields one part, and a trailing dot yields an extra empty one, so just
  // two dots pass.
  if (parts.size() != 3 || parts[0] != "TVU1") refuse("invalid update manifest format");
  const std::string payload = detail::b64ud(parts[1]);
  const std::string signature = detail::b64ud(parts[2]);

  const detail::Bignum n = detail::b2i(b64ud_member(key, "n"));
  const detail::Bignum e = detail::b2i(b64ud_member(key, "e"));
  const auto k = static_cast<std::size_t>((BN_num_bits(n.get()) + 7) / 8);
  // The signature keeps its leading zeros: 384 bytes for a 3072-bit modulus. Its value must also
  // be below n, or s + n would pass as a second signature of the same payload.
  if (signature.size() != k) refuse("invalid update signature size");
  const detail::Bignum s = detail::b2i(signature);
  if (BN_cmp(s.get(), n.get()) >= 0) refuse("update manifest signature invalid");

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  detail::Bignum m(BN_new());
  if (!ctx || !m || BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get()) != 1) {
    throw std::runtime_error("modular exponentiation failed");
  }
  // The padded block begins with a zero byte, which the number m cannot keep; BN_bn2binpad
  // restores it by filling up to k bytes.
  std::string recovered(k, '\0');
  if (BN_bn2binpad(m.get(), reinterpret_cast<unsigned char*>(recovered.data()), static_cast<int>(k)) < 0) {
    throw std::runtime_error("signature value could not be written");
  }
  // The expected block is rebuilt in full and compared, not parsed, so a deviation in the padding
  // or the hash prefix fails as well.
  const std::string expected = detail::emsa_sha256(payload, k);
  if (!text::constant_time_equal(recovered, expected)) refuse("update manifest signature invalid");

  const Json manifest = json::parse(payload);
  if (!manifest.is_object()) refuse("update manifest payload invalid");
  if (!is_text(value::member(manifest, "schema"), "TVU1") ||
      !is_text(value::member(manifest, "product"), "TavekPro")) {
    refuse("update manifest identity invalid");
  }
  if (!set_text_matches(value::member(manifest, "keyId"), key["kid"].get<std::string>())) {
    refuse("update manifest key id mismatch");
  }
  return manifest;
}

}  // namespace tavek::update
