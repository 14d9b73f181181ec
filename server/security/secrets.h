#pragma once
// Stored secrets (institution and technician access codes, the owner key hash) are kept as
// "pbkdf2_sha256$<iterations>$<salt hex>$<digest hex>". Values stored in the clear by earlier
// versions still verify until the start-up migration hashes them.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_text.h"

namespace tavek::security {

// A typed access code as it is hashed and compared: trimmed, Arabic-Indic and Extended
// Arabic-Indic digits folded to ASCII; nothing else changes. Blank values give "".
std::string normalize_access_code(const Json& value);

// A new hashed secret of the value's text as given (callers fold access codes first). The iteration
// count defaults to the configured PBKDF2_ITERATIONS; each call draws a new 16-byte salt.
std::string hash_secret(const Json& value, std::optional<std::int64_t> iterations = std::nullopt);

// Whether the typed value (normalized first) matches the stored value: a hashed secret is checked
// with the iteration count it carries, any other non-empty stored text is compared as a legacy plain
// value. Never throws: a malformed hash, an empty stored value or an empty typed value is false.
bool verify_secret(const Json& value, const Json& stored);

// True when the value's text begins with the hashed-secret prefix (case-sensitive); nothing after
// the prefix is examined.
bool is_hashed_secret(const Json& value);

}  // namespace tavek::security
