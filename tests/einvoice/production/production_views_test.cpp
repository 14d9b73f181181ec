// The public view of a production profile and the summary of its CSR: defaults, flags, sizes and
// the digest, and that no secret column ever reaches either.
#include "server/einvoice/production/production_views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"

namespace tavek::einvoice::detail {
namespace {

// Returns the member names in the object's own iteration order. Only their number is used below.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

// Both outputs are compared as dumped text, so the order of members and the exact form of a value
// count as well: 0 and 0.0 are equal as numbers but would differ here. A member added, renamed or
// moved in either output has to be changed in these literals too.
TEST(ProductionViews, AnEmptyProfileGivesEveryDefaultInOrder) {
  const Json view = {{"environment", "production"},
                     {"commonName", ""},
                     {"egsSerial", ""},
                     {"egsSerialUid", ""},
                     {"egsSerialOrigin", ""},
                     {"egsSerialManaged", false},
                     {"egsSerialVersionBound", false},
                     {"organizationUnit", ""},
                     {"organizationName", ""},
                     {"country", "SA"},
                     {"functionalityMap", "1100"},
                     {"location", ""},
                     {"industry", ""},
                     {"vatNumber", ""},
                     {"sellerIdScheme", "CRN"},
                     {"sellerId", ""},
                     {"street", ""},
                     {"buildingNumber", ""},
                     {"additionalNumber", ""},
                     {"district", ""},
                     {"postalCode", ""},
                     {"city", ""},
                     {"region", ""},
                     {"csrReady", false},
                     {"csrTemplate", "ZATCA-Code-Signing"},
                     {"csrSource", ""},
                     {"privateKeyProtected", false},
                     {"backupId", 0},
                     {"backupAt", ""},
                     {"activationDryRunAt", ""},
                     {"activationDryRunFingerprint", ""},
                     {"activationDryRunReady", false},
                     {"networkEnabled", false},
                     {"activationState", "hard_locked"}};
  // With no CSR stored, the digest is an empty string and not the SHA-256 of empty input, while
  // both sizes are the number 0.
  const Json summary = {
      {"ready", false},         {"sha256", ""},           {"sha256Short", ""},
      {"pemBytes", 0},          {"apiBase64Chars", 0},    {"template", "ZATCA-Code-Signing"},
      {"source", ""},           {"credentialVat", ""},    {"commonName", ""},
      {"organizationName", ""}, {"organizationUnit", ""}, {"egsSerial", ""},
      {"keyProtected", false},  {"backupId", 0},          {"backupAt", ""},
      {"updatedAt", ""}};
  // A null row and a row without columns must give the same result, so a caller with no stored
  // profile needs no branch of its own.
  for (const Json& empty : {Json(nullptr), Json::object()}) {
    EXPECT_EQ(zatca_production_profile_public(empty).dump(), view.dump());
    EXPECT_EQ(zatca_production_csr_summary(empty).dump(), summary.dump());
  }
  // Blank stored values count as missing.
  const Json blanks = {{"country", ""},
                       {"functionality_map", ""},
                       {"seller_id_scheme", ""},
                       {"activation_state", ""},
                       {"prepared_backup_id", 0}};
  // The defaults replace blanks as well as absent columns: a country of "" still gives "SA", and
  // an activation_state of "" still gives "hard_locked".
  EXPECT_EQ(zatca_production_profile_public(blanks).dump(), view.dump());
}

TEST(ProductionViews, FlagsFollowTheStoredColumns) {
  // A stored 1 does not switch the flag on: the view reports the network as disabled even then.
  EXPECT_EQ(zatca_production_profile_public({{"network_enabled", 1}})["networkEnabled"], false);
  // Neither the CSR columns without a key nor a key without a CSR is enough; both ready flags need
  // the two together. The key flag follows its own column alone, so the second row has a protected
  // key and is still not ready.
  const struct {
    Json row;
    bool csr_ready, key, summary_ready;
  } cases[] = {
      {{{"csr_base64", "QUJD"}, {"csr_pem", "PEM"}}, false, false, false},
      {{{"private_key_protected", "DPAPI:x"}}, false, true, false},
      {{{"csr_base64", "QUJD"}, {"csr_pem", "PEM"}, {"private_key_protected", "DPAPI:x"}}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.dump());
    const Json view = zatca_production_profile_public(c.row);
    const Json summary = zatca_production_csr_summary(c.row);
    EXPECT_EQ(view["csrReady"], c.csr_ready);
    EXPECT_EQ(view["privateKeyProtected"], c.key);
    EXPECT_EQ(summary["ready"], c.summary_ready);
    EXPECT_EQ(summary["keyProtected"], c.key);
    // The size is that of the stored base64 text, 4 for "QUJD", and it is reported even when the
    // key is missing and the summary is not ready.
    EXPECT_EQ(summary["apiBase64Chars"], c.row.contains("csr_base64") ? 4 : 0);
    EXPECT_EQ(summary["pemBytes"], c.row.contains("csr_pem") ? 3 : 0);
  }
  // The origin has to match exactly, including case: "Managed_stable" with a capital is not taken
  // as managed.
  for (const char* origin : {"existing_stable", "legacy_version_bound", "Managed_stable"})
    EXPECT_EQ(zatca_production_profile_public({{"egs_serial_origin", origin}})["egsSerialManaged"], false);
  EXPECT_EQ(zatca_production_profile_public({{"egs_serial_origin", "managed_stable"}})["egsSerialManaged"],
            true);
  // The version part "V3" inside the serial is what marks it as bound to a version; the empty
  // serial in the first test gives false.
  EXPECT_EQ(zatca_production_profile_public({{"egs_serial", "1-a|2-V3|3-b"}})["egsSerialVersionBound"], true);
  // The time of a dry run is passed through, but alone it does not make the dry run ready.
  const Json dry = zatca_production_profile_public({{"activation_dry_run_at", "2026-03-02T09:00:00"}});
  EXPECT_EQ(dry["activationDryRunReady"], false);
  EXPECT_EQ(dry["activationDryRunAt"], "2026-03-02T09:00:00");
  // An id stored as text is converted, so "12" comes out as the number 12. Text that is no number
  // throws instead of turning into 0, which would read as no backup.
  EXPECT_EQ(zatca_production_profile_public({{"prepared_backup_id", "12"}})["backupId"], 12);
  EXPECT_THROW(zatca_production_profile_public({{"prepared_backup_id", "abc"}}), std::runtime_error);
}

TEST(ProductionViews, CsrDigestAndSizes) {
  // The Arabic word has five letters of two UTF-8 bytes each, so the byte count of this PEM is
  // five above its character count. That gap lets the checks below tell the two kinds of size
  // apart.
  const std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\nشهادة\n-----END CERTIFICATE REQUEST-----\n";
  const Json summary = zatca_production_csr_summary({{"csr_pem", pem}, {"csr_base64", "شهادة"}});
  const std::string sha = summary["sha256"];
  // The digest is taken over the stored PEM text as it stands, line breaks included, and shown in
  // upper-case hex.
  EXPECT_EQ(sha, text::ascii_upper(crypto::sha256_hex(pem)));
  const std::string short_form = summary["sha256Short"];
  // The short form is the first 16 hex digits, an ellipsis and the last 16 of 64, which makes 33
  // characters. The ellipsis takes three bytes in UTF-8, so size() would give 35.
  EXPECT_EQ(text::length(short_form), 33u);
  EXPECT_EQ(short_form, sha.substr(0, 16) + "…" + sha.substr(48));
  EXPECT_EQ(summary["pemBytes"], pem.size());
  EXPECT_GT(pem.size(), text::length(pem));
  // This size counts characters, unlike pemBytes: five letters give 5, not their 10 bytes.
  EXPECT_EQ(summary["apiBase64Chars"], 5);
}

// A filled credential_vat wins over vat_number, and a missing one falls back to it. The first row
// also shows that Arabic-Indic digits are turned into ASCII ones. When both are blank the result
// is an empty string.
TEST(ProductionViews, CredentialVatFallsBackToTheVatNumber) {
  const struct {
    Json row;
    const char* vat;
  } cases[] = {
      {{{"vat_number", "٣١٠٠٠٠٠٠٠٠٠٠٠٠٣"}}, "310000000000003"},
      {{{"credential_vat", "300000000000003"}, {"vat_number", "310000000000003"}}, "300000000000003"},
      {{{"credential_vat", ""}, {"vat_number", ""}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zatca_production_csr_summary(c.row)["credentialVat"], c.vat);
}

TEST(ProductionViews, NoSecretColumnIsShown) {
  // Each column holds a marker built from its own name, so a leak is found by one search and the
  // failure output tells which column it came from.
  Json row = Json::object();
  for (const char* column :
       {"csr_pem", "csr_base64", "private_key_protected", "compliance_request_id", "compliance_token",
        "compliance_secret", "production_token", "production_secret", "last_error", "last_operation"}) {
    row[column] = std::string("SECRET-") + column;
  }
  // The search runs over the whole serialized output, so a marker is caught under whatever member
  // name it appears. The csr_pem value may still shape the digest and the size, as neither repeats
  // its text.
  for (const Json& out : {zatca_production_profile_public(row), zatca_production_csr_summary(row)}) {
    EXPECT_EQ(json::spaced(out).find("SECRET-"), std::string::npos) << json::spaced(out);
  }
  // The fixed counts make a newly added member fail here even when it carries no marker, so that
  // these numbers have to be changed on purpose.
  EXPECT_EQ(keys(zatca_production_profile_public(row)).size(), 34u);
  EXPECT_EQ(keys(zatca_production_csr_summary(row)).size(), 16u);
}

}  // namespace
}  // namespace tavek::einvoice::detail
