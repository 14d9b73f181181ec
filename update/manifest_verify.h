#pragma once
// Whether an update offer is genuine: the signing public key (a JSON Web Key of an RSA key of 3072
// bits or more with the exponent 65537), the token "TVU1.<payload>.<signature>" in strict base64url,
// an RSASSA-PKCS1-v1_5 SHA-256 signature over the payload bytes exactly as received, and the payload's
// identity. Pure functions without state; every refusal is a ValueError with a short English text.
#include <memory>
#include <string>
#include <string_view>

#include "base/json_text.h"

struct bignum_st;

namespace tavek::update {

// The UpdateManifest object, every member unchanged. The key is validated first, so a bad key is
// reported before anything of the token is looked at; a token that is not text (null counts as
// empty text) has a bad format.
Json verify_update_token(const Json& token, const Json& pub);

// The normalised key: kty, alg, n, e (as given) and kid (always the computed key id).
Json validate_public_key(const Json& pub);

// 24 lower-case hex characters: the start of the SHA-256 of {"e":..,"kty":"RSA","n":..}.
std::string public_key_id(const Json& pub);

namespace detail {

struct BignumFree {
  void operator()(bignum_st* b) const;
};
using Bignum = std::unique_ptr<bignum_st, BignumFree>;

// Strict base64url: the alphabet only, no padding, canonical trailing bits.
std::string b64ud(std::string_view s);
// The unsigned integer of big-endian bytes.
Bignum b2i(std::string_view bytes);
// EMSA-PKCS1-v1_5 with SHA-256, k bytes long.
std::string emsa_sha256(std::string_view message, std::size_t k);

}  // namespace detail

}  // namespace tavek::update
