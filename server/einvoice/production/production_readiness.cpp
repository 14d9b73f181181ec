/*
 * Builds the report on how far a tenant is from production use. The sandbox progress, the
 * production profile, the toolchain state and the database are read, and a group of functions
 * turns them into entries of one shared list, each with a status and a blocking flag. The summary
 * is counted from the finished list, so it must come after the last group, and the preflight
 * result follows from its error count. Some groups also return values they worked out, such as the
 * VAT, the seller and the live state, which the report shows without deriving them again.
 */
#include "server/einvoice/production/production_readiness.h"

#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/value.h"
#include "platform/local_secret.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/onboarding/sandbox_progress.h"
#include "server/einvoice/production/production_identity.h"
#include "server/einvoice/production/production_profile.h"
#include "server/einvoice/production/production_views.h"
#include "server/einvoice/record_fields.h"
#include "server/einvoice/toolchain/toolchain.h"
#include "server/release.h"
#include "server/security/backups.h"
#include "server/store/migrations.h"
#include "server/store/startup_safety.h"

namespace tavek::einvoice {

namespace {

// Strict on purpose of type: a missing member, the number 1 or the text "true" all read as false,
// and only a JSON true counts.
bool flag(const Json& record, std::string_view key) {
  const Json* v = value::member(record, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

bool complete(const Json& progress) { return flag(progress, "complete"); }

bool known_sandbox_vat(std::string_view vat) {
  for (const char* known : ZATCA_KNOWN_SANDBOX_VATS) {
    if (vat == known) return true;
  }
  return false;
}

// The separator is the Arabic comma and goes before each part but the first, so an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "، ") + p;
  return out;
}

// Collects the entries in the order they are added, which is the order the report shows. Each
// entry gets the same five members, and the summary relies on that when it reads status and
// blocking without testing for them.
class Checks {
 public:
  // Blocking is off unless asked for, so the warning and pending entries below leave the preflight
  // result untouched.
  void add(const char* key, const char* label, const char* status, std::string detail,
           bool blocking = false) {
    Json check = Json::object();
    check["key"] = key;
    check["label"] = label;
    check["status"] = status;
    check["detail"] = std::move(detail);
    check["blocking"] = blocking;
    list_.push_back(std::move(check));
  }
  // A check that blocks exactly when it fails.
  void gate(const char* key, const char* label, bool ok, std::string pass, std::string error) {
    // The caller builds both texts before the call, whatever the outcome, so neither may depend on
    // the check having passed.
    add(key, label, ok ? "pass" : "error", ok ? std::move(pass) : std::move(error), !ok);
  }
  const Json& list() const { return list_; }

 private:
  Json list_ = Json::array();
};

// The sandbox, the network lock, the credentials' isolation and the production VAT; returns the VAT.
std::string sandbox_and_vat_checks(Checks& checks, const Json& compliance, const Json& test_production,
                                   const Json& profile) {
  checks.gate("sandbox_baseline", "اعتماد المسار التجريبي", complete(compliance) && complete(test_production),
              "Compliance 6/6 وClearance + Reporting 2/2 مكتملان",
              "يجب إكمال Developer Sandbox وTest Production قبل أي تجهيز إنتاجي");
  // This entry and the next are fixed passes that read no state; they still count in the passed
  // and total figures. The networkAllowed member of the report carries the constant itself.
  checks.add("live_network_lock", "قفل اتصال Production", "pass",
             "مقفل برمجيًا في RC2.9.6 — لا يمكن إرسال أي طلب إلى /e-invoicing/core من هذه النسخة");
  checks.add("credential_isolation", "عزل بيانات الاعتماد", "pass",
             "Sandbox/Test Production محفوظان منفصلين ولن يُعاد استخدامهما كـProduction CSID حقيقي");

  const std::string vat = detail::field_digits(profile, "vat_number");
  // One result feeds three entries. An empty VAT therefore adds three blocking errors, while a
  // well-formed sandbox VAT passes the first two and fails the last alone.
  const bool vat_valid = zatca_vat_valid(Json(vat));
  checks.gate("vat_registered", "VAT Production محفوظ", vat_valid, "VAT Production: " + vat,
              "أدخل VAT الحقيقي في شاشة تجهيز Production");
  checks.gate("vat_format", "صيغة VAT الحقيقي", vat_valid, "VAT بصيغة صحيحة: " + vat,
              "VAT الحقيقي يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3");
  // Tested before the format result, so a known sandbox number gets its own message instead of
  // being asked for as if it were missing.
  if (known_sandbox_vat(vat)) {
    checks.add("vat_real", "فصل VAT التجريبي عن الحقيقي", "error",
               "القيمة المدخلة هي قيمة Sandbox معروفة؛ لا تستخدمها في Production", true);
  } else {
    checks.gate("vat_real", "فصل VAT التجريبي عن الحقيقي", vat_valid, "VAT Production مستقل عن Sandbox",
                "أدخل VAT الحقيقي");
  }
  return vat;
}

// The scheme and id as they were judged, passed on to the company member of the report, also when
// the check failed.
struct SellerIdentity {
  std::string scheme;
  std::string id;
};

SellerIdentity seller_identity_check(Checks& checks, const Json& profile) {
  SellerIdentity seller{detail::field_upper(profile, "seller_id_scheme", "CRN"), ""};
  if (seller.scheme.empty()) seller.scheme = "CRN";
  const std::string raw_seller = detail::field_text(profile, "seller_id");
  bool seller_ok = false;
  std::string seller_detail;
  if (seller.scheme == "CRN") {
    // The id becomes its digits here, so the report shows the CRN in that form; under another
    // scheme it shows the text as stored.
    seller.id = zatca_digits(Json(raw_seller));
    seller_ok = seller.id.size() == 10 && !detail::zatca_is_placeholder_seller_id(seller.id);
    seller_detail = seller_ok ? "CRN: " + seller.id : "أدخل CRN الحقيقي في شاشة تجهيز Production";
  } else {
    seller.id = raw_seller;
    seller_ok =
        detail::zatca_seller_id_shape(seller.id) && !detail::zatca_is_placeholder_seller_id(seller.id);
    seller_detail =
        seller_ok ? seller.scheme + ": " + raw_seller : "أدخل هوية بائع نظامية حقيقية قبل Production";
  }
  checks.add("seller_identity", "هوية البائع النظامية", seller_ok ? "pass" : "error", seller_detail,
             !seller_ok);
  return seller;
}

// Reports the address in two entries so that the gaps of each are listed together. A profile
// lacking the street and the city gets one error naming both, not two errors.
void address_checks(Checks& checks, const Json& profile) {
  // Unlike the identity rules, a country of blanks alone is a gap here.
  const Json* stored_country = value::member(profile, "country");
  // The default is applied before trimming. A missing country becomes SA, while blanks alone are
  // trimmed to nothing and then fail the comparison below.
  const std::string country =
      value::is_blank(stored_country) ? "SA" : text::upper(text::trim(value::text_form(stored_country)));
  std::vector<std::string> basic;
  if (detail::field_text(profile, "street").empty()) basic.emplace_back("الشارع");
  if (detail::field_digits(profile, "building_number").size() != 4) basic.emplace_back("رقم المبنى 4 أرقام");
  if (detail::field_text(profile, "district").empty()) basic.emplace_back("الحي");
  if (detail::field_digits(profile, "postal_code").size() != 5) basic.emplace_back("الرمز البريدي 5 أرقام");
  if (detail::field_text(profile, "city").empty()) basic.emplace_back("المدينة");
  if (country != "SA") basic.emplace_back("الدولة SA");
  checks.gate("national_address", "العنوان الوطني الأساسي", basic.empty(), "مكتمل في ملف Production المنفصل",
              "ناقص: " + joined(basic));
  // The additional number and the region are kept apart from the basic address, so each entry can
  // pass while the other fails.
  std::vector<std::string> detail_gaps;
  if (detail::field_digits(profile, "additional_number").size() != 4)
    detail_gaps.emplace_back("الرقم الإضافي 4 أرقام");
  if (detail::field_text(profile, "region").empty()) detail_gaps.emplace_back("المنطقة");
  checks.gate("address_detail", "تفاصيل العنوان الوطني الإلزامية", detail_gaps.empty(),
              "الرقم الإضافي والمنطقة مكتملان", "ناقص: " + joined(detail_gaps));
}

// The SDK and Java, OpenSSL, and SQLite's own checks of the database.
void runtime_checks(Checks& checks, const Json& tools, store::Connection& c) {
  checks.gate("sdk_runtime", "ZATCA SDK وJava", flag(tools, "sdkFound") && flag(tools, "javaSupported"),
              detail::zatca_sdk_runtime_detail(tools),
              "SDK الرسمي وJava المتوافق مطلوبان قبل التشغيل الحقيقي");
  checks.gate("openssl", "OpenSSL", flag(tools, "opensslFound"), "جاهز لتوليد CSR production مستقبلًا",
              "OpenSSL غير موجود");

  // The check runs on the caller's own connection.
  const Json integrity = store::database_integrity_summary(&c);
  const std::string quick = value::text_or_empty(integrity, "quickCheck");
  const Json* fk = value::member(integrity, "foreignKeyErrors");
  // A missing or unreadable count is taken as 0, so the quick check then decides alone; a missing
  // quick check reads as empty and fails.
  const std::int64_t fk_errors = fk == nullptr ? 0 : value::whole_number(*fk).value_or(0);
  checks.gate("database", "سلامة قاعدة البيانات", quick == "ok" && fk_errors == 0,
              "SQLite Quick Check + Foreign Keys: OK",
              "QuickCheck=" + quick + " / FK=" + std::to_string(fk_errors));
}

// The three results that the report uses again after their entries are made. All start false, and
// the time keeps the stored text for display.
struct LiveState {
  bool key_ready = false;
  bool csid_ready = false;
  bool dry_run_ready = false;
  std::string dry_run_at;
};

// The prepared backup, the production key and credential, and the activation dry run.
LiveState live_checks(Checks& checks, store::Connection& c, std::int64_t tenant_id, const Json& profile) {
  const std::int64_t backup_id = detail::zatca_prepared_backup_id(profile);
  const bool backup_ok = detail::zatca_prepared_backup_verified(c, tenant_id, profile);
  // A missing backup is a warning and not an error, so it does not hold back the preflight result.
  checks.add("backup", "نسخة أمان تجهيز Production", backup_ok ? "pass" : "warning",
             backup_ok ? "نسخة تجهيز موقعة ومتحققة — #" + std::to_string(backup_id)
                       : "أنشئها من شاشة تجهيز Production؛ تُنشأ أيضًا تلقائيًا قبل توليد CSR");

  LiveState live;
  // Only the presence of the protected text is tested; the key is not opened here.
  live.key_ready = !detail::field_text(profile, "private_key_protected").empty();
  checks.add("live_key", "مفتاح Production مستقل", live.key_ready ? "pass" : "pending",
             live.key_ready ? "مفتاح Production مستقل محفوظ ومحمي محليًا"
                            : "غير مُنشأ بعد — استخدم شاشة تجهيز Production لتوليد CSR ومفتاح مستقلين محليًا");
  // The plain credential serves this test alone and is dropped at once.
  live.csid_ready =
      !platform::unprotect_local_secret(Json(value::text_or_empty(profile, "production_token"))).empty() &&
      !platform::unprotect_local_secret(Json(value::text_or_empty(profile, "production_secret"))).empty();
  checks.add("live_csid", "Production CSID الحقيقي", live.csid_ready ? "pass" : "pending",
             live.csid_ready ? "Production CSID محفوظ ومشفر محليًا"
                             : "غير موجود بعد — هذا متوقع في RC2.9.6 لأن الاتصال الحقيقي مقفل");
  live.dry_run_at = value::text_or_empty(profile, "activation_dry_run_at");
  // A time without a fingerprint, or the reverse, does not count as a completed run. A change of
  // identity empties both columns, which returns this entry to pending.
  live.dry_run_ready =
      !live.dry_run_at.empty() && !value::text_or_empty(profile, "activation_dry_run_fingerprint").empty();
  checks.add("activation_dry_run", "محاكاة تفعيل Production", live.dry_run_ready ? "pass" : "pending",
             live.dry_run_ready ? "نجحت محليًا في " + live.dry_run_at
                                : "شغّل المحاكاة بعد اكتمال البيانات والنسخة وCSR؛ لا ترسل أي بيانات");
  return live;
}

// The counts of the report's summary; only a blocking error counts as an error.
Json summary_of(const Json& list) {
  // Each comparison adds 1 or 0. With every gate passed but no backup, key, credential or dry run,
  // the 18 entries give 14 passed, 1 warning, 3 pending and no errors.
  int passed = 0, warnings = 0, errors = 0, pending = 0;
  for (const Json& check : list) {
    const std::string& status = check.at("status").get_ref<const std::string&>();
    passed += status == "pass";
    warnings += status == "warning";
    errors += status == "error" && check.at("blocking").get<bool>();
    pending += status == "pending";
  }
  Json summary = Json::object();
  summary["passed"] = passed;
  summary["warnings"] = warnings;
  summary["errors"] = errors;
  summary["pending"] = pending;
  summary["total"] = list.size();
  return summary;
}

}  // namespace

bool detail::zatca_prepared_backup_verified(store::Connection& c, std::int64_t tenant_id,
                                            const Json& profile) {
  const std::int64_t id = zatca_prepared_backup_id(profile);
  // Zero stands for no prepared backup, so the table is not queried for it.
  if (id == 0) return false;
  // The tenant is part of the condition, so an id that belongs to another tenant's backup finds no
  // row.
  return security::verify_backup_integrity(
      c.query_one("SELECT * FROM server_backups WHERE id=? AND tenant_id=?", Json::array({id, tenant_id})));
}

// Missing parts are replaced step by step: a word for "present" when the SDK version is empty, and
// the major number when the full Java version is. Version "1.2" with major 11 gives "SDK 1.2 +
// Java 11"; with no Java information the final trim removes the blank left at the end.
std::string detail::zatca_sdk_runtime_detail(const Json& tools) {
  std::string version = value::text_or_empty(tools, "sdkVersion");
  if (version.empty()) version = "موجود";
  std::string java = value::text_or_empty(tools, "javaVersion");
  if (java.empty()) {
    const Json* major = value::member(tools, "javaMajor");
    const std::int64_t m = major == nullptr ? 0 : value::whole_number(*major).value_or(0);
    if (m != 0) java = std::to_string(m);
  }
  return text::trim("SDK " + version + " + Java " + java);
}

// Asking for the report can write: reading the live profile may create the row, fill blanks or
// settle the serial. Nothing is committed here, so the caller decides whether those changes stay.
Json zatca_production_readiness(store::LockedConnection& c, std::int64_t tenant_id,
                                const ToolchainSettings& settings) {
  const store::Row sandbox_profile = zatca_profile_row(c, tenant_id);
  const store::Row profile = zatca_live_profile_row(c, tenant_id);
  // Progress is measured on the sandbox profile, while every entry about identity, key or
  // credential reads the production one; the two rows must not be swapped.
  const Json compliance = sandbox_compliance_progress(c, tenant_id, sandbox_profile);
  const Json test_production = sandbox_test_production_progress(c, tenant_id, sandbox_profile);
  const Json tools = zatca_sdk_status(settings).to_json();
  Checks checks;
  const std::string vat = sandbox_and_vat_checks(checks, compliance, test_production, profile);
  const SellerIdentity seller = seller_identity_check(checks, profile);
  const std::string name = detail::field_text(profile, "organization_name");
  checks.gate("seller_name", "الاسم النظامي للمؤسسة", text::length(name) >= 2, name,
              "أدخل الاسم النظامي في تجهيز Production");
  const std::string egs = detail::field_text(profile, "egs_serial");
  // The same two tests as in the identity rules, joined into one entry, so a malformed serial and
  // a version-bound one give the same message here.
  checks.gate("egs_stable", "EGS Serial ثابت عبر التحديثات",
              detail::zatca_egs_serial_shape(egs) && !detail::zatca_egs_serial_is_version_bound(Json(egs)),
              "هوية وحدة الحل ثابتة: " + egs,
              "هوية EGS القديمة مرتبطة بإصدار تافك برو؛ يجب تثبيتها قبل CSR Production");
  address_checks(checks, profile);
  runtime_checks(checks, tools, c);
  const LiveState live = live_checks(checks, c, tenant_id, profile);

  Json summary = summary_of(checks.list());
  // Warnings and pending entries do not count, so this can be true before any production key or
  // credential exists.
  const bool preflight = summary.at("errors").get<int>() == 0;
  std::string state = value::text_or_empty(profile, "activation_state");
  // An empty state is shown as locked, the same value a new profile row starts with.
  if (state.empty()) state = "hard_locked";
  const Json* network = value::member(profile, "network_enabled");
  Json out = Json::object();
  out["build"] = server::BUILD_ID;
  out["environment"] = "production_readiness";
  out["productionBase"] = ZATCA_PRODUCTION_BASE;
  out["networkAllowed"] = store::ZATCA_LIVE_NETWORK_ALLOWED;
  out["activationState"] = state;
  out["preflightReady"] = preflight;
  // Stricter than the preflight: the key, both halves of the credential and the network constant
  // must hold too. The backup and the dry run are shown in the report but are not part of this
  // condition.
  out["liveReady"] = preflight && live.key_ready && live.csid_ready && store::ZATCA_LIVE_NETWORK_ALLOWED;
  out["summary"] = std::move(summary);
  out["checks"] = checks.list();
  out["company"] =
      Json{{"vatNumber", vat}, {"sellerIdScheme", seller.scheme}, {"sellerId", seller.id}, {"name", name}};
  // The raw row stays inside this function; the reply takes the profile through its public view,
  // as the save's reply does.
  out["preparationProfile"] = zatca_production_profile_public(profile);
  out["sandbox"] = Json{{"compliance", compliance}, {"testProduction", test_production}};
  out["liveProfile"] = Json{{"keyReady", live.key_ready},
                            {"productionCsidReady", live.csid_ready},
                            {"networkEnabled", network != nullptr && value::is_set(*network)},
                            {"activationDryRunReady", live.dry_run_ready},
                            {"activationDryRunAt", live.dry_run_at}};
  out["note"] =
      "RC2.9.6 يضيف محاكاة تفعيل Production محلية بعد تجهيز البيانات/النسخة/CSR، ولا ينفذ أي اتصال "
      "Production.";
  return out;
}

}  // namespace tavek::einvoice
