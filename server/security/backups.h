#pragma once
// Signed server backups: a tenant's whole data document kept as a row of server_backups with a
// SHA-256 of the copy and an HMAC-SHA256 under the install key, so that a restore can refuse a copy
// that was altered in the database or signed by another installation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "server/store/db.h"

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
std::string backup_integrity_status(const store::Row& row);
std::string backup_integrity_status(const std::optional<store::Row>& row);
bool verify_backup_integrity(const store::Row& row);
bool verify_backup_integrity(const std::optional<store::Row>& row);

// The tenant's stored backups as the backup list shows them: the 30 with the highest ids, highest
// first, whole rows (the verdict needs the copy, its hash and signature).
std::vector<store::Row> recent_backup_rows(store::Connection& c, std::int64_t tenant_id);
// One listed backup: the row without data_json, sha256 and signature, then integrity ("verified",
// "corrupted" or "legacy"), integrityStatus (the verdict) and restorable.
Json backup_list_item(const store::Row& row);

// Writes one signed backup row of the document (compact JSON, members in the document's order,
// non-ASCII as itself) on the caller's connection and transaction; no commit, no pruning. Returns
// the new row's id and its created_at text.
std::pair<std::int64_t, std::string> create_server_backup(store::Connection& c, std::int64_t tenant_id,
                                                          const Json& data, std::int64_t revision,
                                                          const std::string& reason,
                                                          const std::string& actor);

// How many backups a tenant keeps: its newest by id, whatever their reason or actor.
inline constexpr std::int64_t kServerBackupsKept = 30;

// Deletes the tenant's backups beyond its kServerBackupsKept newest on the caller's connection and
// transaction; other tenants' backups are untouched. Every writer of backups calls it after its
// insert. Returns the number of rows removed.
int prune_server_backups(store::Connection& c, std::int64_t tenant_id);

}  // namespace tavek::security
