/*
 * Collects one tenant's onboarding state into a single JSON object. Small helpers each answer one
 * question over the same connection, and zatca_readiness combines their answers into the security
 * flags and the final sections. The profile row is read once and handed to the progress readers
 * and the credential checks, so they all judge the same row. The flags are worked out before the
 * sections are moved into the result, because some of them are derived from those sections.
 */
#include "server/einvoice/onboarding/readiness_summary.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/value.h"
#include "platform/local_secret.h"
#include "server/einvoice/chain/invoice_views.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/credentials/certificates.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/documents/party_readiness.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/onboarding/compliance_checks.h"
#include "server/einvoice/onboarding/sandbox_progress.h"
#include "server/einvoice/toolchain/toolchain.h"
#include "server/einvoice/toolchain/workspace.h"
#include "server/store/schema.h"
#include "server/store/tenant_data.h"

namespace tavek::einvoice {

namespace {

// The system's trim set as UTF-8, for SQLite's trim(x, characters), built from the one definition
// of that set so that "non-blank" means the same in SQL as in the code.
const std::string& trim_characters() {
  // Built on the first call and kept for the life of the process, since the scan visits over
  // twelve thousand code points. The bound U+3000, the ideographic space, is included; a trim
  // character above it would need a higher bound here.
  static const std::string chars = [] {
    std::string out;
    for (char32_t cp = 0; cp <= 0x3000; ++cp) {
      if (text::is_trim_space(cp)) out += text::encode_utf8(cp);
    }
    return out;
  }();
  return chars;
}

// A stored credential pair: the token is opened first and the secret only when the token gave text,
// so a broken token costs one decryption. The secret's text is dropped at once.
struct Credential {
  // Opened token text, kept only while present is true; the caller clears it after use.
  std::string token;
  // True only when both token and secret opened to non-empty text.
  bool present = false;
};

Credential open_credential(const Json& profile, std::string_view token_column,
                           std::string_view secret_column) {
  Credential out;
  const Json* token = value::member(profile, token_column);
  if (token == nullptr) return out;
  out.token = platform::unprotect_local_secret(*token);
  if (out.token.empty()) return out;
  const Json* secret = value::member(profile, secret_column);
  out.present = secret != nullptr && !platform::unprotect_local_secret(*secret).empty();
  // A token without a usable secret is no credential, so its text is dropped too and callers never
  // see a token with present false.
  if (!out.present) out.token.clear();
  return out;
}

Json chain_of(store::Connection& c, std::int64_t tenant_id) {
  Json chain = Json::object();
  const auto row = c.query_one(
      "SELECT next_icv, previous_invoice_hash, updated_at FROM zatca_invoice_chain WHERE tenant_id=?",
      Json::array({tenant_id}));
  // A tenant without a chain row is shown the starting position, and no row is inserted for it.
  if (!row) {
    chain["nextIcv"] = 1;
    chain["previousInvoiceHash"] = store::ZATCA_INITIAL_PIH;
    chain["updatedAt"] = "";
    return chain;
  }
  // Each field falls back on its own: a row with next_icv 5 and an empty hash shows 5 together
  // with the initial hash.
  chain["nextIcv"] = value::whole_number(row->at("next_icv")).value_or(1);
  const std::string hash = value::member_text(*row, "previous_invoice_hash");
  chain["previousInvoiceHash"] = hash.empty() ? std::string(store::ZATCA_INITIAL_PIH) : hash;
  chain["updatedAt"] = value::member_text(*row, "updated_at");
  return chain;
}

// Records per status, in ascending status text (a NULL status counts as "").
Json counts_of(store::Connection& c, std::int64_t tenant_id) {
  std::map<std::string, std::int64_t> by_status;
  for (const store::Row& row :
       c.query("SELECT status, count(*) AS n FROM zatca_invoices WHERE tenant_id=? GROUP BY status",
               Json::array({tenant_id}))) {
    // Added rather than assigned, because SQL groups NULL and '' apart while both become "" here:
    // 2 NULL rows and 3 empty ones give 5.
    by_status[value::member_text(row, "status")] += row.at("n").get<std::int64_t>();
  }
  Json counts = Json::object();
  for (const auto& [status, n] : by_status) counts[status] = n;
  return counts;
}

// Counts only the rows handed in. A row with another report_mode raises count but neither mode
// total, so standard plus simplified can be less than count.
Json commercial_of(const std::vector<store::Row>& rows) {
  std::int64_t drafts = 0;
  std::int64_t standard = 0;
  std::int64_t simplified = 0;
  for (const store::Row& row : rows) drafts += value::member_text(row, "status") == "draft_unsigned";
  for (const store::Row& row : rows) standard += value::member_text(row, "report_mode") == "standard";
  for (const store::Row& row : rows) simplified += value::member_text(row, "report_mode") == "simplified";
  Json out = Json::object();
  out["count"] = static_cast<std::int64_t>(rows.size());
  out["drafts"] = drafts;
  out["standard"] = standard;
  out["simplified"] = simplified;
  return out;
}

// Whether one record of the tenant in the mode (and, when given, the status) carries a non-blank
// signed XML and a non-blank QR. Only existence matters, so SQLite stops at the first such record
// and no signed document is ever copied out; the QR is tested first, being the shorter text.
bool signed_record_exists(store::Connection& c, std::int64_t tenant_id, std::string_view mode,
                          std::string_view status = {}) {
  std::string sql = "SELECT EXISTS(SELECT 1 FROM zatca_invoices WHERE tenant_id=? AND report_mode=?";
  // Parameters are bound by position, so they must be pushed in the order the question marks
  // appear: tenant, mode, the optional status, then the trim set twice. That makes four values
  // without a status and five with one.
  Json params = Json::array({tenant_id, std::string(mode)});
  if (!status.empty()) {
    sql += " AND status=?";
    params.push_back(std::string(status));
  }
  // A NULL column fails as well, since trim(NULL) <> '' is NULL and not true.
  sql += " AND trim(qr_base64, ?) <> '' AND trim(xml_signed, ?) <> '' LIMIT 1) AS found";
  params.push_back(trim_characters());
  params.push_back(trim_characters());
  const auto row = c.query_one(sql, params);
  return row && value::whole_number(row->at("found")).value_or(0) != 0;
}

// The link itself is examined and not its target, so a dangling link counts as present. An entry
// that cannot be examined counts as absent; ec is tested last because the call on the left sets
// it.
bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// The tools member as the tools give it; true when they have none.
Json tools_member_or_true(const Json& tools, std::string_view name) {
  const Json* v = value::member(tools, name);
  return v == nullptr ? Json(true) : *v;
}

// Only a JSON true counts; a missing member, 1 or "true" gives false.
bool is_true(const Json& object, std::string_view name) {
  const Json* v = value::member(object, name);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace

Json zatca_readiness(store::Connection& c, std::int64_t tenant_id) {
  const store::TenantDocument doc = store::load_normalized_data(c, tenant_id);
  const Json* company_member = value::member(doc.data, "company");
  // A missing or malformed company becomes an empty object, so the checks below see empty fields
  // instead of a wrong type.
  const Json company =
      company_member != nullptr && company_member->is_object() ? *company_member : Json::object();
  Json seller = detail::zatca_company_readiness(company);
  Json chain = chain_of(c, tenant_id);
  Json counts = counts_of(c, tenant_id);
  Json commercial = commercial_of(zatca_commercial_invoice_rows(c, tenant_id, 500));

  const store::Row profile = zatca_profile_row(c, tenant_id);
  const Json tools = zatca_sdk_status().to_json();
  // Called directly, so installed sandbox readers do not affect this section, unlike the next one.
  Json compliance_progress = detail::zatca_compliance_progress(c, tenant_id, profile);
  // Through the sandbox progress readers, where tests plant a progress of their own.
  Json test_production_progress = sandbox_test_production_progress(c, tenant_id, profile);

  const bool compliance_ready = open_credential(profile, "compliance_token", "compliance_secret").present;
  const std::string csr_template = value::member_text(profile, "csr_template");
  const std::string csr_source = value::member_text(profile, "csr_source");
  bool source_allowed = false;
  for (const char* allowed : ZATCA_CSR_ALLOWED_SOURCES) source_allowed |= csr_source == allowed;
  // Once a compliance credential is held, the template and source of the request no longer matter;
  // before that, the template must be the sandbox one and the source on the allowed list.
  const bool csr_profile_ok =
      compliance_ready || (csr_template == ZATCA_SANDBOX_CSR_TEMPLATE && source_allowed);

  Credential production = open_credential(profile, "production_token", "production_secret");
  std::string certificate_vat;
  // The certificate is read only for a complete pair; otherwise the VAT text stays empty and the
  // match flag below is false.
  if (production.present) certificate_vat = zatca_certificate_identity_from_token(production.token).vatNumber;
  production.token.clear();

  const bool xml_signature = signed_record_exists(c, tenant_id, "simplified");
  // A signed simplified record settles both flags and saves the second query. Otherwise a standard
  // record counts only once it is sandbox_cleared, so a tenant with just such a record has
  // xmlSignature false and qrPhase2Complete true.
  const bool qr_phase2 = xml_signature || signed_record_exists(c, tenant_id, "standard", "sandbox_cleared");
  bool sdk_prepared = false;
  for (const char* status :
       {"hashed_sandbox", "signed_sandbox", "compliance_pass", "sandbox_cleared", "sandbox_reported"}) {
    // Grouping yields no zero counts, so a status being there means at least one record has it.
    sdk_prepared |= counts.contains(status);
  }

  const Json company_vat = Json(value::member_text(company, "vatNumber"));
  const bool vat_group = zatca_is_vat_group(company_vat);
  const std::string production_vat = zatca_digits(Json(certificate_vat));

  Json security = Json::object();
  security["environment"] = "developer_sandbox";
  security["vatFormatValid"] = zatca_vat_valid(company_vat);
  security["vatGroup"] = vat_group;
  security["organizationUnitRule"] = vat_group ? "tin10" : "branch_text";
  security["opensslFound"] = is_true(tools, "opensslFound");
  security["sdkFound"] = is_true(tools, "sdkFound");
  security["sdkCsrCompatible"] = tools_member_or_true(tools, "sdkCsrCompatible");
  security["csrReady"] = !value::member_text(profile, "csr_base64").empty() &&
                         !value::member_text(profile, "private_key_protected").empty() && csr_profile_ok;
  security["csrProfileOk"] = csr_profile_ok;
  security["csrTemplate"] = csr_template;
  security["csrSource"] = csr_source;
  security["csrExpectedTemplate"] = ZATCA_SANDBOX_CSR_TEMPLATE;
  // Tests only that the file name exists in the work folder; its content is not read, and the flag
  // is independent of the stored credential.
  security["certificateReady"] = entry_exists(zatca_workspace(tenant_id) / "compliance-csid.pem");
  security["complianceCsidReady"] = compliance_ready;
  security["productionSandboxCsidReady"] = production.present;
  security["productionCertificateVat"] = production_vat;
  // The empty test comes first because two missing VAT numbers would otherwise compare equal and
  // report a match.
  security["productionCertificateVatMatchesCompany"] =
      !production_vat.empty() && production_vat == zatca_digits(company_vat);
  security["testProductionFlowComplete"] = is_true(test_production_progress, "complete");
  security["sdkPrepared"] = sdk_prepared;
  security["xmlSignature"] = xml_signature;
  security["qrPhase2Complete"] = qr_phase2;
  // This flag and the next are fixed and do not depend on the tenant's data.
  security["apiIntegration"] = true;
  security["productionEnabled"] = false;

  Json out = Json::object();
  out["seller"] = std::move(seller);
  out["chain"] = std::move(chain);
  out["counts"] = std::move(counts);
  out["commercial"] = std::move(commercial);
  out["security"] = std::move(security);
  out["profile"] = zatca_profile_public(profile);
  out["complianceProgress"] = std::move(compliance_progress);
  out["testProductionProgress"] = std::move(test_production_progress);
  out["tools"] = tools;
  out["stage"] = "sandbox_security_readiness";
  return out;
}

}  // namespace tavek::einvoice
