#pragma once
// Signed server backups: a tenant's whole data document kept as a row of server_backups with a
// SHA-256 of the copy and an HMAC-SHA256 under the install key, so that a restore can refuse a copy
// that was altered in the database or signed by another installation. This is the signing and the
// verdict on a row; the rows themselves are written and read by store/server_backups.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace tavek::security {

// Verdicts of backup_integrity_status.
inline constexpr const char* kBackupVerified = "verified";
inline constexpr const char* kBackupLegacyUnsigned = "legacy_unsigned";
inline constexpr const char* kBackupLegacyKey = "legacy_key";
inline constexpr const char* kBackupCorrupted = "corrupted";

// Lowercase hex SHA-256 of the UTF-8 bytes of data_json.
std::string backup_sha256(std::string_view data_json);
// Lowercase hex HMAC-SHA256, under the install key, of "<tenant_id>|<revision>|<created_at>|" followed
// by data_json.
std::string backup_signature(std::int64_t tenant_id, std::int64_t revision, std::string_view created_at,
                             std::string_view data_json);

// The same signature under a given key: the upgrade adoption ranks candidate key files of earlier
// installations by the backups they signed.
std::string backup_signature_under(std::string_view key, std::int64_t tenant_id, std::int64_t revision,
                                   std::string_view created_at, std::string_view data_json);

// The verdict on a stored row (a server_backups row; null or an empty object stands for none):
// "corrupted" for no row or a copy that does not match its SHA-256, "legacy_unsigned" when the
// SHA-256 or the signature is missing, "verified" when the signature is the current key's, else
// "legacy_key". Rows of older schemas without the integrity columns are "legacy_unsigned".
std::string backup_integrity_status(const Json& row);
std::string backup_integrity_status(const std::optional<Json>& row);
bool verify_backup_integrity(const Json& row);
bool verify_backup_integrity(const std::optional<Json>& row);

// One listed backup: the row without data_json, sha256 and signature, then integrity ("verified",
// "corrupted" or "legacy"), integrityStatus (the verdict) and restorable.
Json backup_list_item(const Json& row);

}  // namespace tavek::security
