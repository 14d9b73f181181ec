/*
 * Signs backup rows and judges stored ones. Signing and checking build the same "|"-joined message
 * through one helper, so both sides must yield identical bytes for a signature to match. The
 * verdict looks first for the integrity values, then compares the digest, then the signature, and
 * the boolean checks and the list entry all derive from that verdict.
 */
#include "server/security/backups.h"

#include "base/crypto.h"
#include "base/text.h"
#include "base/value.h"
#include "server/security/install_key.h"

namespace tavek::security {

namespace {

// Tenant 7 at revision 3 gives "7|3|<created_at>|<data_json>". Changing the order or the
// separators would stop signatures already stored from matching.
std::string signed_message(std::string_view tenant_id, std::string_view revision, std::string_view created_at,
                           std::string_view data_json) {
  std::string message;
  message.reserve(tenant_id.size() + revision.size() + created_at.size() + data_json.size() + 3);
  message.append(tenant_id).append("|").append(revision).append("|").append(created_at).append("|");
  message.append(data_json);
  return message;
}

// The identifying columns enter the message in their text form, as they were when the row was signed.
std::string key_column_text(const Json& row, std::string_view name) {
  return value::text_form(value::member(row, name), value::NullText::None);
}

}  // namespace

std::string backup_sha256(std::string_view data_json) { return crypto::sha256_hex(data_json); }

std::string backup_signature_under(std::string_view key, std::int64_t tenant_id, std::int64_t revision,
                                   std::string_view created_at, std::string_view data_json) {
  return crypto::hmac_sha256_hex(
      key, signed_message(std::to_string(tenant_id), std::to_string(revision), created_at, data_json));
}

std::string backup_signature(std::int64_t tenant_id, std::int64_t revision, std::string_view created_at,
                             std::string_view data_json) {
  return backup_signature_under(security_key(), tenant_id, revision, created_at, data_json);
}

std::string backup_integrity_status(const Json& row) {
  if (!row.is_object() || row.empty()) return kBackupCorrupted;
  const std::string data_json = value::member_text(row, "data_json");
  const std::string stored_sha = value::member_text(row, "sha256");
  const std::string stored_signature = value::member_text(row, "signature");
  // Tested before the digest, so a row without a signature is legacy_unsigned even when its data
  // no longer matches its SHA-256.
  if (stored_sha.empty() || stored_signature.empty()) return kBackupLegacyUnsigned;
  // Byte comparison: upper-case hex or any non-ASCII text never matches the lowercase digest.
  if (!text::constant_time_equal(backup_sha256(data_json), stored_sha)) return kBackupCorrupted;
  // The message is rebuilt from the row's own columns, so a changed tenant_id or revision leaves
  // the SHA-256 matching but ends as legacy_key.
  const std::string expected = crypto::hmac_sha256_hex(
      security_key(), signed_message(key_column_text(row, "tenant_id"), key_column_text(row, "revision"),
                                     key_column_text(row, "created_at"), data_json));
  return text::constant_time_equal(expected, stored_signature) ? kBackupVerified : kBackupLegacyKey;
}

std::string backup_integrity_status(const std::optional<Json>& row) {
  return row ? backup_integrity_status(*row) : std::string(kBackupCorrupted);
}

bool verify_backup_integrity(const Json& row) { return backup_integrity_status(row) == kBackupVerified; }

bool verify_backup_integrity(const std::optional<Json>& row) {
  return backup_integrity_status(row) == kBackupVerified;
}

Json backup_list_item(const Json& row) {
  const std::string state = backup_integrity_status(row);
  Json item = Json::object();
  for (const auto& [name, v] : row.items()) {
    if (name != "data_json" && name != "sha256" && name != "signature") item[name] = v;
  }
  // Both legacy verdicts become "legacy" here; integrityStatus keeps them apart.
  item["integrity"] = state == kBackupVerified || state == kBackupCorrupted ? state : std::string("legacy");
  item["integrityStatus"] = state;
  // A matching SHA-256 is not enough: a legacy_key row is listed as not restorable.
  item["restorable"] = state == kBackupVerified;
  return item;
}

}  // namespace tavek::security
