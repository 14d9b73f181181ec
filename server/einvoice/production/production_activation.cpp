/*
 * Reports how far a tenant's production preparation has come and rehearses the activation without
 * sending anything. The workflow and the dry run both draw on the profile row, the identity status
 * and the readiness report; the first turns them into steps, the second into blockers. Without a
 * blocker the dry run hashes a plan and stores time and fingerprint on the profile, the two
 * columns the workflow later reads to mark the rehearsal as passed. With a blocker the refusal
 * path records the reasons and throws.
 */
#include "server/einvoice/production/production_activation.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/production/production_identity.h"
#include "server/einvoice/production/production_profile.h"
#include "server/einvoice/production/production_readiness.h"
#include "server/einvoice/production/production_views.h"
#include "server/einvoice/record_fields.h"
#include "server/release.h"
#include "server/store/audit.h"
#include "server/store/migrations.h"

namespace tavek::einvoice {

namespace {

bool is_set(const Json& row, std::string_view name) {
  return value::is_set(value::member_or_null(row, name));
}

// A JSON boolean is taken as it is; a value of another type, null from a missing member included,
// is judged by value::is_set, so a flag of the wrong type raises no type error here.
bool truth(const Json& v) { return v.is_boolean() ? v.get<bool>() : value::is_set(v); }

// The complete flag of one sandbox progress object; a missing member counts as an empty object.
bool sandbox_complete(const Json& sandbox, std::string_view name) {
  return truth(value::member_or_null(value::member_or_null(sandbox, name), "complete"));
}

// The letter case is part of the result: csrSha256 sits inside the hashed plan, so lower-case
// digits there would give another fingerprint.
std::string upper_sha256(std::string_view data) { return text::ascii_upper(crypto::sha256_hex(data)); }

// Needs at least 16 characters, because a shorter text would wrap size() - 16 around and make
// substr throw. The 64 digits of a SHA-256 become 16, an ellipsis and 16.
std::string short_form(const std::string& hex) {
  return hex.substr(0, 16) + "…" + hex.substr(hex.size() - 16);
}

Json step(const char* key, const char* label, const char* status, std::string detail) {
  Json s = Json::object();
  s["key"] = key;
  s["label"] = label;
  s["status"] = status;
  s["detail"] = std::move(detail);
  return s;
}

// An array or a scalar counts as not given, just like null and the empty object. The result is a
// copy, so the caller's object is left alone.
Json loaded_profile(store::LockedConnection& c, std::int64_t tenant_id, const Json& profile) {
  return profile.is_object() && !profile.empty() ? profile : Json(zatca_live_profile_row(c, tenant_id));
}

// A report handed in by the caller was made from the same row on the same connection a moment
// ago: its backup check already holds the verdict, and a second verification would hash the whole
// backed-up document again.
bool backup_verified(store::Connection& c, std::int64_t tenant_id, const Json& profile,
                     const Json& readiness) {
  const Json& checks = value::member_or_null(readiness, "checks");
  if (checks.is_array()) {
    for (const Json& check : checks) {
      // The first check with this key decides: a status other than "pass" means not verified and
      // does not fall through to the verification below.
      if (value::member_or_null(check, "key") == "backup")
        return value::member_or_null(check, "status") == "pass";
    }
  }
  // Reached when no report was handed in or when its checks hold no backup entry.
  return detail::zatca_prepared_backup_verified(c, tenant_id, profile);
}

}  // namespace

Json zatca_production_local_workflow(store::LockedConnection& c, std::int64_t tenant_id, const Json& profile,
                                     const Json& readiness, const ToolchainSettings& settings) {
  // Identity, backup link, request and rehearsal are judged from p, the preflight flag from
  // report. A caller that hands in both should take them from the same moment, or the steps may
  // contradict each other.
  const Json p = loaded_profile(c, tenant_id, profile);
  const Json report = readiness.is_object() && !readiness.empty()
                          ? readiness
                          : zatca_production_readiness(c, tenant_id, settings);
  const Json identity = zatca_production_identity_status(p);
  const bool identity_ok = truth(value::member_or_null(identity, "complete"));
  const std::int64_t backup_id = detail::zatca_prepared_backup_id(p);
  // Passes the caller's argument and not the report computed above, so with no report given the
  // backup is verified directly.
  const bool backup_ok = backup_verified(c, tenant_id, p, readiness);
  const bool csr_ready = is_set(p, "csr_base64") && is_set(p, "private_key_protected");
  const bool preflight = truth(value::member_or_null(report, "preflightReady"));
  const bool dry_run = is_set(p, "activation_dry_run_at") && is_set(p, "activation_dry_run_fingerprint");
  // The rehearsal is not part of this flag; the flag is what opens the rehearsal. With identity,
  // backup and request done but the preflight failing, localPrepared is false and the dry run step
  // shows "pending", not "ready".
  const bool local_prepared = identity_ok && backup_ok && csr_ready && preflight;
  // Backup and request wait for the identity alone. The request step can be "ready" before a
  // backup exists because generating the request makes its own backup.
  const char* waiting = identity_ok ? "ready" : "pending";

  Json steps = Json::array();
  steps.push_back(step("identity", "بيانات Production الحقيقية", identity_ok ? "pass" : "blocked",
                       identity_ok ? "مكتملة وتم اجتياز الفحص المحلي" : "أكمل البيانات المطلوبة في النموذج"));
  steps.push_back(step("backup", "نسخة أمان قبل Onboarding", backup_ok ? "pass" : waiting,
                       backup_ok ? "نسخة موقعة ومتحققة #" + std::to_string(backup_id)
                                 : "تُنشأ يدويًا أو تلقائيًا قبل توليد CSR"));
  steps.push_back(step("csr", "CSR + مفتاح Production مستقل", csr_ready ? "pass" : waiting,
                       csr_ready ? "CSR جاهز والمفتاح محمي محليًا"
                                 : "لن يتاح التوليد حتى تكتمل البيانات ويُؤكد المستخدم مراجعتها"));
  steps.push_back(
      step("preflight", "فحص الجاهزية المحلي", preflight ? "pass" : "pending",
           preflight ? "لا توجد أخطاء مانعة محليًا" : "يبقى غير جاهز حتى تكتمل المتطلبات المحلية"));
  // The status needs both the time and the fingerprint; the detail looks at the time alone.
  steps.push_back(step("activation_dry_run", "محاكاة التفعيل بدون إرسال",
                       dry_run ? "pass" : (local_prepared ? "ready" : "pending"),
                       is_set(p, "activation_dry_run_at")
                           ? "تمت المحاكاة محليًا — " + value::text_or_empty(p, "activation_dry_run_at")
                           : "تتحقق من خطة Production كاملة بدون أي اتصال شبكي"));
  // Depends on no state: the step stays "locked" even when the five before it pass.
  steps.push_back(step("live", "Production CSID والاتصال الحقيقي", "locked",
                       "مقفل عمدًا في RC2.9.6 — لا يوجد إرسال إلى ZATCA Production"));

  Json out = Json::object();
  out["steps"] = std::move(steps);
  out["localPrepared"] = local_prepared;
  out["activationDryRunReady"] = dry_run;
  out["networkAllowed"] = false;
  out["build"] = server::BUILD_ID;
  return out;
}

// Each field feeds the fingerprint, so two runs over an unchanged profile and build give the same
// value, while a new request, another linked backup or a new build changes it. A time added here
// would make every run differ.
Json detail::zatca_production_activation_plan(std::int64_t tenant_id, const Json& profile) {
  Json plan = Json::object();
  plan["build"] = server::BUILD_ID;
  plan["tenantId"] = tenant_id;
  plan["vat"] = zatca_digits(value::member_or_null(profile, "vat_number"));
  plan["egsSerial"] = value::text_or_empty(profile, "egs_serial");
  plan["csrSha256"] = upper_sha256(value::text_or_empty(profile, "csr_pem"));
  plan["backupId"] = zatca_prepared_backup_id(profile);
  plan["networkAllowed"] = false;
  plan["productionBase"] = ZATCA_PRODUCTION_BASE;
  plan["sequence"] = Json::array({
      Json{{"step", 1},
           {"name", "Production CSID Onboarding"},
           {"path", "/production/csids"},
           {"method", "POST"}},
      Json{{"step", 2},
           {"name", "Standard Invoice Clearance"},
           {"path", "/invoices/clearance/single"},
           {"method", "POST"}},
      Json{{"step", 3},
           {"name", "Simplified Invoice Reporting"},
           {"path", "/invoices/reporting/single"},
           {"method", "POST"}},
  });
  return plan;
}

void detail::zatca_refuse_production_dry_run(store::LockedConnection& c, std::int64_t tenant_id,
                                             const std::vector<std::string>& blockers) {
  // Keeps the first of equal blockers in their given order, so "A", " ", "B", "A" gives "A؛ B".
  // Blank is judged after trimming but equality on the untrimmed text.
  std::vector<std::string> kept;
  for (const std::string& b : blockers) {
    if (text::trim(b).empty()) continue;
    bool seen = false;
    for (const std::string& k : kept) seen = seen || k == b;
    if (!seen) kept.push_back(b);
  }
  std::string message;
  for (const std::string& k : kept) message += (message.empty() ? "" : "؛ ") + k;
  const std::string now = server::now_iso();
  // Only the error, last-operation and update-time columns change; activation_state and the result
  // of an earlier dry run stay as they were.
  c.execute(
      "UPDATE zatca_production_profiles SET "
      "last_error=?,last_error_at=?,last_operation=?,last_operation_at=?,"
      "updated_at=? WHERE tenant_id=?",
      Json::array({message, now, "فشلت محاكاة تفعيل Production المحلية", now, now, tenant_id}));
  store::audit(c, tenant_id, "tenant", "zatca_production_activation_dry_run_failed",
               "فشلت محاكاة التفعيل المحلية: " + text::cut(message, 500));
  // Thrown last, so that the profile update and the audit row are already made when the caller's
  // section decides what to keep.
  throw ValueError("لا يمكن تشغيل محاكاة التفعيل بعد: " + message);
}

Json zatca_production_activation_dry_run(store::LockedConnection& c, std::int64_t tenant_id,
                                         const ToolchainSettings& settings) {
  const store::Row profile = zatca_live_profile_row(c, tenant_id);
  const Json report = zatca_production_readiness(c, tenant_id, settings);
  const Json identity = zatca_production_identity_status(profile);
  const Json& sandbox = value::member_or_null(report, "sandbox");

  // Blockers are collected rather than thrown one at a time, so that a single refusal names what
  // is missing from the separate checks.
  std::vector<std::string> blockers;
  if (!(sandbox_complete(sandbox, "compliance") && sandbox_complete(sandbox, "testProduction")))
    blockers.emplace_back("اختبارات Developer Sandbox/Test Production غير مكتملة");
  if (!truth(value::member_or_null(identity, "complete"))) {
    const Json& errors = value::member_or_null(identity, "errors");
    if (errors.is_array()) {
      // At most eight identity errors go into the message, the same limit the request generation
      // uses; of eleven, the first eight are reported.
      for (std::size_t i = 0; i < errors.size() && i < 8; ++i)
        blockers.push_back(value::text_form(errors[i]));
    }
  }
  // Verifies the backup itself instead of reading the report's check, unlike the workflow with a
  // report handed in.
  if (!detail::zatca_prepared_backup_verified(c, tenant_id, profile))
    blockers.emplace_back("نسخة الأمان التحضيرية غير موجودة أو لم تجتز فحص السلامة");
  if (!(is_set(profile, "csr_base64") && is_set(profile, "private_key_protected")))
    blockers.emplace_back("CSR ومفتاح Production المستقلان غير جاهزين");
  // Unreachable while the constant holds; it keeps the rehearsal tied to the production lock.
  if (store::ZATCA_LIVE_NETWORK_ALLOWED)
    blockers.emplace_back("قفل Production غير فعال؛ محاكاة RC2.9.6 تشترط بقاء الشبكة الحية مقفلة");

  // The refusal never returns, so the code below runs only with an empty list.
  if (!blockers.empty()) detail::zatca_refuse_production_dry_run(c, tenant_id, blockers);

  const Json plan = detail::zatca_production_activation_plan(tenant_id, profile);
  // The canonical form makes the hash depend on the plan's content and not on how its JSON happens
  // to be laid out.
  const std::string fingerprint = upper_sha256(json::canonical(plan));
  const std::string at = server::now_iso();
  // Time and fingerprint are written together because the workflow passes the step only when both
  // are set. The error of an earlier refusal is cleared, and network_enabled is forced to 0 along
  // with the new state.
  c.execute(
      "UPDATE zatca_production_profiles SET activation_dry_run_at=?,activation_dry_run_fingerprint=?,"
      "activation_state='activation_candidate',last_operation=?,last_operation_at=?,last_error='',"
      "last_error_at='',network_enabled=0,updated_at=? WHERE tenant_id=?",
      Json::array({at, fingerprint, "نجحت محاكاة تفعيل Production المحلية — بدون إرسال", at, at, tenant_id}));
  // The audit text carries the first 16 digits only; the full fingerprint is on the profile and in
  // the reply.
  store::audit(c, tenant_id, "tenant", "zatca_production_activation_dry_run",
               "نجحت محاكاة تفعيل Production المحلية بدون شبكة — fingerprint " + fingerprint.substr(0, 16));

  Json out = Json::object();
  out["ok"] = true;
  out["dryRunReady"] = true;
  out["networkSent"] = false;
  out["networkAllowed"] = false;
  out["at"] = at;
  out["fingerprint"] = fingerprint;
  out["fingerprintShort"] = short_form(fingerprint);
  out["plan"] = plan;
  out["message"] = "اكتملت محاكاة التفعيل محليًا. لم يتم إرسال أي بيانات إلى ZATCA Production.";
  return out;
}

}  // namespace tavek::einvoice
