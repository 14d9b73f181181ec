/*
 * Builds the summary of how far one tenant has come in linking to e-invoicing production. It reads
 * the production profile, the sandbox profile, the tenant's invoices, a backup row and the audit
 * trail, reduces them to a few small structs, and derives one status key with its label from
 * these. The statements it runs itself are all SELECTs. The identity state has to be worked out
 * first, because the preparation flags and the status text both build on it.
 */
#include "server/einvoice/production/owner_status.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/value.h"
#include "platform/local_secret.h"
#include "server/einvoice/production/production_identity.h"
#include "server/einvoice/record_fields.h"
#include "server/release.h"
#include "server/security/backups.h"
#include "server/store/migrations.h"

namespace tavek::einvoice {

namespace {

// Upper length of the two free texts in the reply, the last operation and the current issue.
constexpr std::size_t kTextCut = 300;

// A column that must hold a whole number: blank reads 0, anything unreadable is a fault of the
// stored data, not of the user's input.
std::int64_t stored_integer(const Json& record, std::string_view key) {
  const Json& v = value::member_or_null(record, key);
  if (value::is_blank(v)) return 0;
  // A boolean is turned away before the numeric conversion, so a stored true ends in the error
  // below and is not taken for 1.
  if (!v.is_boolean()) {
    if (auto n = value::whole_number(v)) return *n;
  }
  throw std::runtime_error("zatca_production_profiles." + std::string(key) + " is not a whole number");
}

// id is the whole parameter array, not a bare number; its length must match the placeholders in
// sql.
bool exists(store::Connection& c, std::string_view sql, const Json& id) {
  return c.query_one(sql, id).has_value();
}

// Sandbox progress as counts of distinct achievements, not of documents sent.
struct SandboxSteps {
  std::int64_t compliance = 0;  // at most 6
  int test_production = 0;      // at most 2
};

SandboxSteps sandbox_steps(store::Connection& c, const Json& id) {
  SandboxSteps steps;
  // The inner grouping makes each pair of mode and kind count once: three passed standard invoices
  // and one passed simplified invoice give 2, not 4.
  if (auto row = c.query_one("SELECT COUNT(*) n FROM (SELECT report_mode,document_kind FROM zatca_invoices "
                             "WHERE tenant_id=? AND "
                             "status='compliance_pass' GROUP BY report_mode,document_kind)",
                             id))
    steps.compliance = value::whole_number(value::member_or_null(*row, "n")).value_or(0);
  // Further pairs cannot push the figure past the six required: 7 pairs read as 6.
  if (steps.compliance > 6) steps.compliance = 6;
  // Each of the two statuses adds one however many rows have it, so five cleared fixtures and none
  // reported give 1. The scope (source_id) is not part of the condition, so fixtures made under an
  // earlier credential count here too.
  if (exists(c,
             "SELECT 1 FROM zatca_invoices WHERE tenant_id=? AND source_kind='zatca_test_production_fixture' "
             "AND "
             "status='sandbox_cleared' LIMIT 1",
             id))
    ++steps.test_production;
  if (exists(c,
             "SELECT 1 FROM zatca_invoices WHERE tenant_id=? AND source_kind='zatca_test_production_fixture' "
             "AND "
             "status='sandbox_reported' LIMIT 1",
             id))
    ++steps.test_production;
  return steps;
}

// Whether the production identity has been started (any of its fields filled in) and, once it has,
// what it still lacks.
struct IdentityState {
  bool started = false;
  std::vector<std::string> messages;
};

IdentityState identity_state(const Json& profile) {
  // One of these fields filled in is enough to count the identity as started.
  static constexpr std::string_view kIdentityFields[] = {
      "vat_number", "seller_id", "organization_unit", "street", "building_number", "district", "postal_code",
      "city",       "region"};
  IdentityState state;
  if (!profile.empty()) {
    for (std::string_view key : kIdentityFields)
      state.started = state.started || !detail::field_text(profile, key).empty();
  }
  // The errors are asked for only once something has been entered. An untouched profile therefore
  // reports nothing missing and shows as not linked, not as needing attention.
  if (state.started) state.messages = detail::zatca_production_identity_errors(profile);
  return state;
}

// What the production preparation holds so far.
struct Preparation {
  bool complete = false;  // the identity is started and lacks nothing
  bool csr_ready = false;
  bool backup_ready = false;
  bool csid_ready = false;
  bool network_enabled = false;
  bool dry_run_ready = false;
};

Preparation preparation_of(store::Connection& c, std::int64_t tenant_id, const Json& profile,
                           const IdentityState& identity) {
  Preparation p;
  // Both tests are needed, because an identity that was never started has no messages either.
  p.complete = identity.started && identity.messages.empty();
  // The request is of use only together with its private key, so one without the other does not
  // count as ready.
  p.csr_ready = value::is_set(value::member_or_null(profile, "csr_base64")) &&
                value::is_set(value::member_or_null(profile, "private_key_protected"));
  // 0 means that no backup was recorded. Otherwise the backup is verified on each call, so the
  // flag tells its present state. The tenant in the condition keeps another tenant's backup from
  // being matched.
  if (const std::int64_t backup_id = stored_integer(profile, "prepared_backup_id"); backup_id != 0) {
    p.backup_ready = security::verify_backup_integrity(c.query_one(
        "SELECT * FROM server_backups WHERE id=? AND tenant_id=?", Json::array({backup_id, tenant_id})));
  }
  // The plain texts are only tested and dropped at once.
  p.csid_ready =
      !platform::unprotect_local_secret(value::member_or_null(profile, "production_token")).empty() &&
      !platform::unprotect_local_secret(value::member_or_null(profile, "production_secret")).empty();
  p.network_enabled = stored_integer(profile, "network_enabled") != 0;
  // A dry run counts only with both its time and its fingerprint.
  p.dry_run_ready = value::is_set(value::member_or_null(profile, "activation_dry_run_at")) &&
                    value::is_set(value::member_or_null(profile, "activation_dry_run_fingerprint"));
  return p;
}

struct StatusText {
  std::string key;
  std::string label;
  std::string detail;
};

StatusText status_text(const Preparation& p, const IdentityState& identity, bool baseline) {
  // The order of the tests is the priority. A stored credential wins even over an incomplete
  // identity, and an incomplete identity wins over a ready request. A complete identity with a
  // ready request gives activation_candidate after a dry run and ready_local without one.
  if (p.csid_ready)
    return {"linked", "مربوط بالإنتاج",
            std::string("اعتماد Production محفوظ ومشفر") +
                (p.network_enabled ? " والاتصال مفعل" : " — الاتصال الحالي مقفل")};
  if (identity.started && !identity.messages.empty())
    return {"attention", "يحتاج استكمال", "بيانات Production بدأت لكنها غير مكتملة"};
  if (p.complete && p.csr_ready && p.dry_run_ready)
    return {"activation_candidate", "مرشح للتفعيل",
            "اكتمل التجهيز ومحاكاة التفعيل بدون شبكة؛ ينتظر اختبار Production الحقيقي ببيانات منشأة فعلية"};
  if (p.complete && p.csr_ready)
    return {"ready_local", "جاهز للربط",
            "البيانات والتجهيز المحلي مكتملان؛ شغّل محاكاة التفعيل قبل مرحلة Production الحقيقي"};
  // Incomplete identities have returned above, so what arrives here is complete but still lacks
  // the request or its key.
  if (identity.started) return {"preparing", "قيد التجهيز", "بيانات Production محفوظة ويجري استكمال التجهيز"};
  // The key and label are the same with or without the sandbox baseline; only the detail text
  // tells them apart.
  return {"not_linked", "غير مربوط",
          baseline ? "Sandbox مكتمل — لم يبدأ ربط Production" : "لم يبدأ ربط ZATCA Production"};
}

struct LastOperation {
  std::string text;
  std::string at;
};

// The profile's own last operation, else the tenant's newest e-invoicing audit row.
LastOperation last_operation(store::Connection& c, const Json& id, const Json& profile) {
  const Json& op = value::member_or_null(profile, "last_operation");
  const Json& op_at = value::member_or_null(profile, "last_operation_at");
  Json audit_row = Json::object();
  // The audit trail is read when either half is blank, and each half then falls back by itself: a
  // profile with an operation but no time shows its own text with the time of the audit row.
  if (value::is_blank(op) || value::is_blank(op_at)) {
    audit_row = c.query_one(
                     // The newest row by its id, found in the (tenant, action) index alone: ordering the
                     // matching rows themselves would read every one of a busy tenant's rows first.
                     "SELECT at,action,detail FROM audit WHERE id=(SELECT max(id) FROM audit WHERE "
                     "tenant_id=? AND action LIKE 'zatca_%')",
                     id)
                    .value_or(Json::object());
  }
  return {text::trim(value::is_set(op) ? value::text_form(op) : value::text_or_empty(audit_row, "detail")),
          text::trim(value::is_set(op_at) ? value::text_form(op_at) : value::text_or_empty(audit_row, "at"))};
}

}  // namespace

Json owner_zatca_tenant_status(store::Connection& c, std::int64_t tenant_id) {
  const Json id = Json::array({tenant_id});
  // A tenant without a row gets an empty object, so the readers below find blanks and the result
  // is an ordinary "not linked" answer.
  const Json profile =
      c.query_one("SELECT * FROM zatca_production_profiles WHERE tenant_id=?", id).value_or(Json::object());
  const Json sandbox =
      c.query_one("SELECT * FROM zatca_security_profiles WHERE tenant_id=?", id).value_or(Json::object());
  const SandboxSteps steps = sandbox_steps(c, id);
  // The baseline needs all six compliance pairs and both test-production outcomes; six and one is
  // not enough.
  const bool baseline = steps.compliance >= 6 && steps.test_production >= 2;
  const IdentityState identity = identity_state(profile);
  const Preparation prep = preparation_of(c, tenant_id, profile, identity);
  std::string activation_state = value::text_or_empty(profile, "activation_state");
  // A profile that names no activation state is shown in the locked one.
  if (activation_state.empty()) activation_state = "hard_locked";
  const StatusText status = status_text(prep, identity, baseline);
  const LastOperation last = last_operation(c, id, profile);

  std::string last_updated;
  // The times are compared as text, so the greatest is the latest only as long as the three
  // sources write one sortable format. Blank ones are passed over, and with none at all the member
  // stays empty.
  for (const std::string& t : {detail::field_text(profile, "updated_at"),
                               detail::field_text(sandbox, "updated_at"), text::trim(last.at)}) {
    if (!t.empty() && t > last_updated) last_updated = t;
  }
  // A recorded error comes first. Without one, the first thing the identity lacks is shown as the
  // issue.
  std::string issue = detail::field_text(profile, "last_error");
  if (issue.empty() && !identity.messages.empty()) issue = identity.messages.front();
  std::string issue_at = value::text_or_empty(profile, "last_error_at");
  // An issue without a time of its own borrows the profile's last update; without an issue nothing
  // is borrowed.
  if (issue_at.empty() && !issue.empty()) issue_at = value::text_or_empty(profile, "updated_at");

  Json s = Json::object();
  s["statusKey"] = status.key;
  s["statusLabel"] = status.label;
  s["detail"] = status.detail;
  s["sandboxBaseline"] = baseline;
  s["complianceSteps"] = steps.compliance;
  s["testProductionSteps"] = steps.test_production;
  s["productionIdentityStarted"] = identity.started;
  s["productionIdentityComplete"] = prep.complete;
  // Counts the identity messages, so it is 0 for a complete identity and also for one that was
  // never started.
  s["productionMissingCount"] = static_cast<std::int64_t>(identity.messages.size());
  s["backupReady"] = prep.backup_ready;
  s["csrReady"] = prep.csr_ready;
  s["productionCsidReady"] = prep.csid_ready;
  s["networkEnabled"] = prep.network_enabled;
  // Taken from a constant and not from the profile, so a tenant can show networkEnabled and
  // networkLocked as true together.
  s["networkLocked"] = !store::ZATCA_LIVE_NETWORK_ALLOWED;
  s["activationState"] = activation_state;
  s["activationDryRunReady"] = prep.dry_run_ready;
  s["activationDryRunAt"] = value::text_or_empty(profile, "activation_dry_run_at");
  s["lastUpdatedAt"] = last_updated;
  s["lastOperation"] = text::cut(last.text, kTextCut);
  s["lastOperationAt"] = last.at;
  s["currentIssue"] = text::cut(issue, kTextCut);
  s["currentIssueAt"] = issue_at;
  s["build"] = server::BUILD_ID;
  s["version"] = server::VERSION;
  return s;
}

}  // namespace tavek::einvoice
