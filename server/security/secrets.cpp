#include "server/security/secrets.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/owner_auth_file.h"

namespace tavek::security {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 32;

// Checks one hashed secret; throws nothing the caller has to mind, but may throw from the
// underlying primitives, which verify_secret turns into "no match".
bool matches_hashed(std::string_view typed, std::string_view stored) {
  // scheme $ iterations $ salt $ digest; the digest keeps any further "$" (and then fails to decode).
  std::size_t first = stored.find('$');
  if (first == std::string_view::npos) return false;
  std::size_t second = stored.find('$', first + 1);
  if (second == std::string_view::npos) return false;
  std::size_t third = stored.find('$', second + 1);
  if (third == std::string_view::npos) return false;
  std::string_view iterations_field = stored.substr(first + 1, second - first - 1);
  std::string_view salt_field = stored.substr(second + 1, third - second - 1);
  std::string_view digest_field = stored.substr(third + 1);

  std::optional<std::string> expected = encoding::hex_decode(digest_field);
  if (!expected || expected->size() != kDigestBytes) return false;
  std::optional<std::string> salt = encoding::hex_decode(salt_field);
  if (!salt) return false;
  std::optional<std::int64_t> iterations = text::parse_int(iterations_field);
  // A count beyond what the primitive takes cannot have been made by this system.
  if (!iterations || *iterations <= 0 || *iterations > INT_MAX) return false;

  std::string computed = crypto::pbkdf2_sha256(typed, *salt, static_cast<int>(*iterations), kDigestBytes);
  return text::constant_time_equal(computed, *expected);
}

}  // namespace

std::string normalize_access_code(const Json& value) {
  return text::fold_digits(text::trim(value::text_or_empty(value)));
}

std::string hash_secret(const Json& value, std::optional<std::int64_t> iterations) {
  // The setting has a floor but no ceiling; the primitive takes an int.
  const std::int64_t count =
      std::min<std::int64_t>(iterations ? *iterations : server::config().PBKDF2_ITERATIONS, INT_MAX);
  const std::string secret = value::text_or_empty(value);
  const std::string salt = crypto::random_bytes(kSaltBytes);
  const std::string digest = crypto::pbkdf2_sha256(secret, salt, static_cast<int>(count), kDigestBytes);
  std::string out = server::kHashedSecretPrefix;
  out += std::to_string(count);
  out += '$';
  out += encoding::hex_encode(salt);
  out += '$';
  out += encoding::hex_encode(digest);
  return out;
}

bool verify_secret(const Json& value, const Json& stored) {
  try {
    const std::string typed = normalize_access_code(value);
    const std::string stored_text = value::text_or_empty(stored);
    if (stored_text.empty() || typed.empty()) return false;
    if (!text::starts_with(stored_text, server::kHashedSecretPrefix)) {
      return text::constant_time_equal(typed, stored_text);
    }
    return matches_hashed(typed, stored_text);
  } catch (const std::exception&) {
    return false;
  }
}

bool is_hashed_secret(const Json& value) {
  return text::starts_with(value::text_or_empty(value), server::kHashedSecretPrefix);
}

}  // namespace tavek::security
