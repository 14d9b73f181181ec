#include "server/einvoice/production/owner_status.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/value.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/einvoice/production/production_identity.h"
#include "server/einvoice/record_fields.h"
#include "server/security/backups.h"

namespace tavek::einvoice {

namespace {

constexpr std::size_t kTextCut = 300;

// A column that must hold a whole number: blank reads 0, anything unreadable is a fault of the
// stored data, not of the user's input.
std::int64_t stored_integer(const Json& record, std::string_view key) {
  const Json& v = value::member_or_null(record, key);
  if (value::is_blank(v)) return 0;
  if (!v.is_boolean()) {
    if (auto n = value::whole_number(v)) return *n;
  }
  throw std::runtime_error("zatca_production_profiles." + std::string(key) + " is not a whole number");
}

bool exists(store::Connection& c, std::string_view sql, std::int64_t tenant_id) {
  return c.query_one(sql, Json::array({tenant_id})).has_value();
}

}  // namespace

Json owner_zatca_tenant_status(store::Connection& c, std::int64_t tenant_id) {
  const Json id = Json::array({tenant_id});
  const Json profile =
      c.query_one("SELECT * FROM zatca_production_profiles WHERE tenant_id=?", id).value_or(Json::object());
  const Json sandbox =
      c.query_one("SELECT * FROM zatca_security_profiles WHERE tenant_id=?", id).value_or(Json::object());

  std::int64_t compliance = 0;
  if (auto row = c.query_one("SELECT COUNT(*) n FROM (SELECT report_mode,document_kind FROM zatca_invoices "
                             "WHERE tenant_id=? AND "
                             "status='compliance_pass' GROUP BY report_mode,document_kind)",
                             id))
    compliance = value::whole_number(value::member_or_null(*row, "n")).value_or(0);
  if (compliance > 6) compliance = 6;
  int test_steps = 0;
  if (exists(c,
             "SELECT 1 FROM zatca_invoices WHERE tenant_id=? AND source_kind='zatca_test_production_fixture' "
             "AND "
             "status='sandbox_cleared' LIMIT 1",
             tenant_id))
    ++test_steps;
  if (exists(c,
             "SELECT 1 FROM zatca_invoices WHERE tenant_id=? AND source_kind='zatca_test_production_fixture' "
             "AND "
             "status='sandbox_reported' LIMIT 1",
             tenant_id))
    ++test_steps;
  const bool baseline = compliance >= 6 && test_steps >= 2;

  static constexpr std::string_view kIdentityFields[] = {
      "vat_number", "seller_id", "organization_unit", "street", "building_number", "district", "postal_code",
      "city",       "region"};
  bool started = false;
  if (!profile.empty()) {
    for (std::string_view key : kIdentityFields)
      started = started || !detail::field_text(profile, key).empty();
  }
  const std::vector<std::string> messages =
      started ? detail::zatca_production_identity_errors(profile) : std::vector<std::string>();
  const bool complete = started && messages.empty();

  const bool csr_ready = value::is_set(value::member_or_null(profile, "csr_base64")) &&
                         value::is_set(value::member_or_null(profile, "private_key_protected"));

  bool backup_ready = false;
  if (const std::int64_t backup_id = stored_integer(profile, "prepared_backup_id"); backup_id != 0) {
    backup_ready = security::verify_backup_integrity(c.query_one(
        "SELECT * FROM server_backups WHERE id=? AND tenant_id=?", Json::array({backup_id, tenant_id})));
  }

  // The plain texts are only tested and dropped at once.
  const bool csid_ready =
      !platform::unprotect_local_secret(value::member_or_null(profile, "production_token")).empty() &&
      !platform::unprotect_local_secret(value::member_or_null(profile, "production_secret")).empty();

  const bool network_enabled = stored_integer(profile, "network_enabled") != 0;
  std::string activation_state = value::text_or_empty(profile, "activation_state");
  if (activation_state.empty()) activation_state = "hard_locked";
  const bool dry_run_ready = value::is_set(value::member_or_null(profile, "activation_dry_run_at")) &&
                             value::is_set(value::member_or_null(profile, "activation_dry_run_fingerprint"));

  std::string key, label, detail;
  if (csid_ready) {
    key = "linked";
    label = "مربوط بالإنتاج";
    detail = std::string("اعتماد Production محفوظ ومشفر") +
             (network_enabled ? " والاتصال مفعل" : " — الاتصال الحالي مقفل");
  } else if (started && !messages.empty()) {
    key = "attention";
    label = "يحتاج استكمال";
    detail = "بيانات Production بدأت لكنها غير مكتملة";
  } else if (complete && csr_ready && dry_run_ready) {
    key = "activation_candidate";
    label = "مرشح للتفعيل";
    detail = "اكتمل التجهيز ومحاكاة التفعيل بدون شبكة؛ ينتظر اختبار Production الحقيقي ببيانات منشأة فعلية";
  } else if (complete && csr_ready) {
    key = "ready_local";
    label = "جاهز للربط";
    detail = "البيانات والتجهيز المحلي مكتملان؛ شغّل محاكاة التفعيل قبل مرحلة Production الحقيقي";
  } else if (started) {
    key = "preparing";
    label = "قيد التجهيز";
    detail = "بيانات Production محفوظة ويجري استكمال التجهيز";
  } else {
    key = "not_linked";
    label = "غير مربوط";
    detail = baseline ? "Sandbox مكتمل — لم يبدأ ربط Production" : "لم يبدأ ربط ZATCA Production";
  }

  const Json& op = value::member_or_null(profile, "last_operation");
  const Json& op_at = value::member_or_null(profile, "last_operation_at");
  Json audit_row = Json::object();
  if (value::is_blank(op) || value::is_blank(op_at)) {
    audit_row = c.query_one(
                     // The newest row by its id, found in the (tenant, action) index alone: ordering the
                     // matching rows themselves would read every one of a busy tenant's rows first.
                     "SELECT at,action,detail FROM audit WHERE id=(SELECT max(id) FROM audit WHERE "
                     "tenant_id=? AND action LIKE 'zatca_%')",
                     id)
                    .value_or(Json::object());
  }
  const std::string last_operation =
      text::trim(value::is_set(op) ? value::text_form(op) : value::text_or_empty(audit_row, "detail"));
  const std::string last_operation_at =
      text::trim(value::is_set(op_at) ? value::text_form(op_at) : value::text_or_empty(audit_row, "at"));

  std::string last_updated;
  for (const std::string& t : {detail::field_text(profile, "updated_at"),
                               detail::field_text(sandbox, "updated_at"), text::trim(last_operation_at)}) {
    if (!t.empty() && t > last_updated) last_updated = t;
  }

  std::string issue = detail::field_text(profile, "last_error");
  if (issue.empty() && !messages.empty()) issue = messages.front();
  std::string issue_at = value::text_or_empty(profile, "last_error_at");
  if (issue_at.empty() && !issue.empty()) issue_at = value::text_or_empty(profile, "updated_at");

  Json s = Json::object();
  s["statusKey"] = key;
  s["statusLabel"] = label;
  s["detail"] = detail;
  s["sandboxBaseline"] = baseline;
  s["complianceSteps"] = compliance;
  s["testProductionSteps"] = test_steps;
  s["productionIdentityStarted"] = started;
  s["productionIdentityComplete"] = complete;
  s["productionMissingCount"] = static_cast<std::int64_t>(messages.size());
  s["backupReady"] = backup_ready;
  s["csrReady"] = csr_ready;
  s["productionCsidReady"] = csid_ready;
  s["networkEnabled"] = network_enabled;
  s["networkLocked"] = !server::ZATCA_LIVE_NETWORK_ALLOWED;
  s["activationState"] = activation_state;
  s["activationDryRunReady"] = dry_run_ready;
  s["activationDryRunAt"] = value::text_or_empty(profile, "activation_dry_run_at");
  s["lastUpdatedAt"] = last_updated;
  s["lastOperation"] = text::cut(last_operation, kTextCut);
  s["lastOperationAt"] = last_operation_at;
  s["currentIssue"] = text::cut(issue, kTextCut);
  s["currentIssueAt"] = issue_at;
  s["build"] = server::BUILD_ID;
  s["version"] = server::VERSION;
  return s;
}

}  // namespace tavek::einvoice
