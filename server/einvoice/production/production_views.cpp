/*
 * Projects a stored production profile row onto two JSON objects: a view of the identity and
 * preparation state, and a summary of the prepared CSR. Both start from the same normalised row
 * and copy its values through value_or, which fills in defaults, while the CSR text and the
 * protected key leave as flags, lengths or a hash. Both also call zatca_prepared_backup_id, so one
 * malformed backup id makes either view throw instead of returning a partial object.
 */
#include "server/einvoice/production/production_views.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/text.h"
#include "base/value.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/production/production_profile.h"
#include "server/einvoice/record_fields.h"

namespace tavek::einvoice {

namespace {

// The stored value when it is set, else the default.
Json value_or(const Json& row, std::string_view name, const char* fallback = "") {
  // A stored null counts as unset, so it shows the default just as a missing member does.
  const Json& v = value::member_or_null(row, name);
  return value::is_set(v) ? v : Json(fallback);
}

bool is_set(const Json& row, std::string_view name) {
  return value::is_set(value::member_or_null(row, name));
}

}  // namespace

std::int64_t detail::zatca_prepared_backup_id(const Json& row) {
  const Json& v = value::member_or_null(row, "prepared_backup_id");
  // Blank means that no backup is linked and becomes 0.
  if (value::is_blank(v)) return 0;
  // A boolean goes straight to the throw, so true cannot pass as backup 1.
  if (!v.is_boolean()) {
    if (auto n = value::whole_number(v)) return *n;
  }
  throw std::runtime_error("zatca_production_profiles.prepared_backup_id is not a whole number");
}

Json zatca_production_profile_public(const Json& row) {
  // A row that is no object is replaced by an empty one, so the lookups below meet missing members
  // and fall back to their defaults.
  const Json r = row.is_object() ? row : Json::object();
  Json out = Json::object();
  out["environment"] = "production";
  out["commonName"] = value_or(r, "common_name");
  out["egsSerial"] = value_or(r, "egs_serial");
  out["egsSerialUid"] = value_or(r, "egs_serial_uid");
  out["egsSerialOrigin"] = value_or(r, "egs_serial_origin");
  const Json& origin = value::member_or_null(r, "egs_serial_origin");
  // The type test comes first because get_ref throws when the value is not a string. A missing
  // origin gives false.
  out["egsSerialManaged"] = origin.is_string() && origin.get_ref<const std::string&>() == "managed_stable";
  out["egsSerialVersionBound"] =
      detail::zatca_egs_serial_is_version_bound(value::member_or_null(r, "egs_serial"));
  out["organizationUnit"] = value_or(r, "organization_unit");
  out["organizationName"] = value_or(r, "organization_name");
  out["country"] = value_or(r, "country", "SA");
  out["functionalityMap"] = value_or(r, "functionality_map", "1100");
  out["location"] = value_or(r, "location");
  out["industry"] = value_or(r, "industry");
  out["vatNumber"] = value_or(r, "vat_number");
  out["sellerIdScheme"] = value_or(r, "seller_id_scheme", "CRN");
  out["sellerId"] = value_or(r, "seller_id");
  out["street"] = value_or(r, "street");
  out["buildingNumber"] = value_or(r, "building_number");
  out["additionalNumber"] = value_or(r, "additional_number");
  out["district"] = value_or(r, "district");
  out["postalCode"] = value_or(r, "postal_code");
  out["city"] = value_or(r, "city");
  out["region"] = value_or(r, "region");
  // Needs the CSR and its key together, since a certificate issued for a CSR is of no use without
  // the matching private key.
  out["csrReady"] = is_set(r, "csr_base64") && is_set(r, "private_key_protected");
  out["csrTemplate"] = value_or(r, "csr_template", ZATCA_PRODUCTION_CSR_TEMPLATE);
  out["csrSource"] = value_or(r, "csr_source");
  out["privateKeyProtected"] = is_set(r, "private_key_protected");
  out["backupId"] = detail::zatca_prepared_backup_id(r);
  out["backupAt"] = value_or(r, "prepared_backup_at");
  out["activationDryRunAt"] = value_or(r, "activation_dry_run_at");
  out["activationDryRunFingerprint"] = value_or(r, "activation_dry_run_fingerprint");
  // A time without its fingerprint, or the reverse, does not count as a completed dry run.
  out["activationDryRunReady"] =
      is_set(r, "activation_dry_run_at") && is_set(r, "activation_dry_run_fingerprint");
  // A constant, not read from the row; activationState below does come from the row.
  out["networkEnabled"] = false;
  out["activationState"] = value_or(r, "activation_state", "hard_locked");
  return out;
}

Json zatca_production_csr_summary(const Json& row) {
  const Json r = row.is_object() ? row : Json::object();
  const std::string pem = value::text_or_empty(r, "csr_pem");
  // Without a PEM the digest stays empty, because hashing an empty string would still give a
  // plausible 64-digit value.
  const std::string sha = pem.empty() ? std::string() : text::ascii_upper(crypto::sha256_hex(pem));
  Json out = Json::object();
  // Tests csr_pem, where csrReady in the profile view tests csr_base64.
  out["ready"] = !pem.empty() && is_set(r, "private_key_protected");
  out["sha256"] = sha;
  // A SHA-256 digest has 64 hex digits, so this shows the first 16 and the last 16 and drops the
  // 32 between. An empty digest must skip it: size() - 16 would wrap round and substr would throw.
  out["sha256Short"] = sha.empty() ? std::string() : sha.substr(0, 16) + "…" + sha.substr(sha.size() - 16);
  out["pemBytes"] = pem.size();
  out["apiBase64Chars"] = text::length(value::text_or_empty(r, "csr_base64"));
  out["template"] = value_or(r, "csr_template", ZATCA_PRODUCTION_CSR_TEMPLATE);
  out["source"] = value_or(r, "csr_source");
  // The VAT stored with the credential wins over the profile's own, so a later change of
  // vat_number does not alter what is shown for this CSR.
  out["credentialVat"] = zatca_digits(is_set(r, "credential_vat") ? value::member_or_null(r, "credential_vat")
                                                                  : value::member_or_null(r, "vat_number"));
  out["commonName"] = value_or(r, "common_name");
  out["organizationName"] = value_or(r, "organization_name");
  out["organizationUnit"] = value_or(r, "organization_unit");
  out["egsSerial"] = value_or(r, "egs_serial");
  out["keyProtected"] = is_set(r, "private_key_protected");
  out["backupId"] = detail::zatca_prepared_backup_id(r);
  out["backupAt"] = value_or(r, "prepared_backup_at");
  out["updatedAt"] = value_or(r, "updated_at");
  return out;
}

}  // namespace tavek::einvoice
