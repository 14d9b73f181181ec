/*
 * Builds the health report of one tenant: a list of checks, each with a key, label, status and
 * detail, followed by totals and an overall status. The entry point finds the tenant, loads its
 * document once and passes a shared collector through the check functions, some of which query the
 * connection while others read only the document or the configuration. The order of the calls is
 * the order of the list. When the last check is done the list is taken out and counted, and the
 * worst status found decides the overall one. The check functions catch nothing, so a query that
 * throws ends the whole report and not just one entry.
 */
#include "server/recovery/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/release.h"
#include "server/security/backups.h"
#include "server/security/owner_key.h"
#include "server/security/secrets.h"
#include "server/store/legal.h"
#include "server/store/migrations.h"
#include "server/store/startup_safety.h"
#include "server/store/tenant_data.h"

namespace tavek::recovery {

namespace fs = std::filesystem;

namespace detail {

// NULL counts as 0, and a value that cannot be read as a whole number throws with the column's
// name, so an unreadable setting is never taken for 0.
std::int64_t stored_whole_number(const Json& value, const char* column) {
  if (value.is_null()) return 0;
  if (const auto n = value::whole_number(value)) return *n;
  throw std::runtime_error(std::string("stored ") + column + " is not a whole number");
}

}  // namespace detail

namespace {

// Looked up in both profile tables; a column that a row does not have is skipped there.
constexpr const char* kCredentialColumns[] = {"compliance_token", "compliance_secret", "production_token",
                                              "production_secret", "private_key_protected"};

// As store::member_id_text, but a value that is not truthy counts as "".
std::string truthy_text(const Json& obj, std::string_view name) {
  // A blank value must not reach id_text, which gives null a text of its own; a null field would
  // then pass for a filled one.
  const Json* v = value::member(obj, name);
  return value::is_blank(v) ? std::string() : store::id_text(*v);
}

bool filled(const std::string& s) { return !text::trim(s).empty(); }

// Protected is empty text or the "DPAPI:" form exactly; "DEV64:" only hides the secret in Base64.
bool stored_secret_safe(const Json* value) {
  // NULL is read as empty text, which means that nothing is stored. "DPAPI:abc" passes, while
  // "DEV64:abc" and a bare "abc" do not.
  const std::string s = value::text_form(value, value::NullText::Empty);
  return s.empty() || text::starts_with(s, "DPAPI:");
}

bool key_file_present(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  const std::uintmax_t size = fs::file_size(path, ec);
  // The error is tested again because the file can vanish between the two calls. file_size then
  // returns the largest unsigned value, which would pass the comparison with 32.
  return !ec && size >= 32;
}

// Writes "ok" to the probe and deletes it again. The probe is never written through a link: an
// entry of that name that is not a folder (a link included, never its target) is removed first and
// the file is created new.
bool program_folder_writable(const fs::path& folder) {
  const std::string probe = (folder / kWriteProbeName).string();
  struct stat st {};
  // lstat looks at the entry itself, so a link to a folder is seen as a link and removed, while a
  // real folder of that name ends the probe.
  if (::lstat(probe.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return false;
    // ENOENT is accepted because the aim was only that the name be free, whoever removed the
    // entry.
    if (::unlink(probe.c_str()) != 0 && errno != ENOENT) return false;
  } else if (errno != ENOENT) {
    return false;
  }
  // O_EXCL makes the call fail if the name has come back since the removal, and the folder then
  // counts as not writable.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The three results are kept apart so that the file is closed and deleted even after a failed
  // write; one chained condition would stop early and leave the probe behind. A write of 1 of the
  // 2 bytes counts as failed.
  const bool written = ::write(fd, "ok", 2) == 2;
  const bool closed = ::close(fd) == 0;
  const bool removed = ::unlink(probe.c_str()) == 0 || errno == ENOENT;
  return written && closed && removed;
}

// Collects the report's entries in the order they are added. The status words set by pass, warn
// and fail are the ones the entry point compares when it counts, so a changed word must be changed
// there too.
class Checks {
 public:
  void add(const char* key, const char* label, const char* status, std::string detail) {
    Json entry = Json::object();
    entry["key"] = key;
    entry["label"] = label;
    entry["status"] = status;
    entry["detail"] = std::move(detail);
    list_.push_back(std::move(entry));
  }
  void pass(const char* key, const char* label, std::string detail) {
    add(key, label, "pass", std::move(detail));
  }
  void warn(const char* key, const char* label, std::string detail) {
    add(key, label, "warning", std::move(detail));
  }
  void fail(const char* key, const char* label, std::string detail) {
    add(key, label, "error", std::move(detail));
  }
  // Moves the list out, so this has to be the last call on the collector.
  Json take() { return std::move(list_); }

 private:
  Json list_ = Json::array();
};

void check_database(Checks& out, store::Connection& c) {
  const Json integrity = store::database_integrity_summary(&c);
  // Any text other than "ok" fails the check and is shown as its detail.
  const std::string quick = value::text_form(value::member(integrity, "quickCheck"));
  if (quick == "ok")
    out.pass("database", "سلامة قاعدة البيانات", "SQLite Quick Check: OK");
  else
    out.fail("database", "سلامة قاعدة البيانات", "SQLite: " + quick);
  // An absent count reads as 0. This result is independent of the quick check, so a file can pass
  // one and fail the other.
  const std::int64_t fk = integrity.value("foreignKeyErrors", std::int64_t{0});
  if (fk == 0)
    out.pass("foreign_keys", "سلامة العلاقات المركزية", "لا توجد أخطاء علاقات");
  else
    out.fail("foreign_keys", "سلامة العلاقات المركزية", "يوجد " + std::to_string(fk) + " خطأ علاقات");
}

void check_credentials(Checks& out, store::Connection& c, const store::Row& tenant, std::int64_t tenant_id) {
  const Json* code = value::member(tenant, "access_code");
  // The result starts from the tenant's own code, and a missing column already makes it false.
  // Below, one plain technician code turns it false and nothing turns it back: 9 hashed codes and
  // 1 plain one fail. Without technician accounts the tenant's code decides alone.
  bool protected_codes = code != nullptr && security::is_hashed_secret(*code);
  // Disabled accounts count too: enabling one again must not bring a plain code back into use.
  for (const store::Row& r :
       c.query("SELECT access_code FROM technician_accounts WHERE tenant_id=?", Json::array({tenant_id})))
    if (!security::is_hashed_secret(r.at("access_code"))) protected_codes = false;
  if (protected_codes)
    out.pass("credentials", "تشفير رموز الدخول", "رمز المؤسسة ورموز الفنيين مشفرة PBKDF2");
  else
    out.fail("credentials", "تشفير رموز الدخول", "يوجد رمز دخول غير مشفر يحتاج ترقية");
}

// zatca_secrets and production_lock: both read the two profile rows once.
void check_einvoice_rows(Checks& out, store::Connection& c, std::int64_t tenant_id) {
  const Json id = Json::array({tenant_id});
  const auto sandbox = c.query_one("SELECT * FROM zatca_security_profiles WHERE tenant_id=?", id);
  const auto production = c.query_one("SELECT * FROM zatca_production_profiles WHERE tenant_id=?", id);
  int exposed = 0;
  // The pointers let one loop serve both optional rows, and a tenant without a profile row adds
  // nothing to the count.
  for (const auto* row : {&sandbox, &production}) {
    if (!*row) continue;
    for (const char* column : kCredentialColumns) {
      const Json* v = value::member(**row, column);
      // Counts fields, not rows: two unprotected columns in the sandbox row and one in the
      // production row give 3.
      if (v != nullptr && !stored_secret_safe(v)) ++exposed;
    }
  }
  if (exposed == 0)
    out.pass("zatca_secrets", "حماية اعتمادات ZATCA", "لا توجد مفاتيح أو أسرار ZATCA مكشوفة نصيًا");
  else
    out.fail("zatca_secrets", "حماية اعتمادات ZATCA",
             "يوجد " + std::to_string(exposed) + " حقل اعتماد قديم غير محمي يحتاج ترقية DPAPI");

  bool network_on = false;
  if (production) {
    const Json* enabled = value::member(*production, "network_enabled");
    // Without a production row network_on stays false. A stored value that is not a whole number
    // throws here and ends the report, so it never reads as switched off.
    network_on = enabled != nullptr && detail::stored_whole_number(*enabled, "network_enabled") != 0;
  }
  // Both conditions are needed: even when the build constant forbids the live network, a stored
  // network_enabled of 1 fails the check.
  if (!store::ZATCA_LIVE_NETWORK_ALLOWED && !network_on)
    out.pass("production_lock", "قفل الاتصال الحي بـ ZATCA",
             std::string("Production الحقيقي مقفل في ") + server::BUILD_ID);
  else
    out.fail("production_lock", "قفل الاتصال الحي بـ ZATCA",
             "يوجد إعداد اتصال Production غير متوافق مع قفل هذا الإصدار");
}

void check_backups(Checks& out, store::Connection& c, std::int64_t tenant_id) {
  const char* key = "backup";
  const char* label = "النسخ الاحتياطي";
  const auto rows = c.query("SELECT * FROM server_backups WHERE tenant_id=? ORDER BY id DESC LIMIT 5",
                            Json::array({tenant_id}));
  // Having no backup is only a warning, so a new tenant does not start with an error.
  if (rows.empty()) {
    out.warn(key, label, "لا توجد نسخة مركزية بعد — أنشئ نسخة قبل الانتقال للإنتاج");
    return;
  }
  // Any status other than verified or corrupted is counted as legacy, so a status added later
  // would give a warning and not a pass.
  int verified = 0, legacy = 0, corrupted = 0;
  for (const store::Row& r : rows) {
    const std::string status = security::backup_integrity_status(r);
    if (status == security::kBackupVerified)
      ++verified;
    else if (status == security::kBackupCorrupted)
      ++corrupted;
    else
      ++legacy;
  }
  // The worst finding decides. 4 verified and 1 corrupted give an error, 3 verified and 2 legacy a
  // warning that names both numbers, 5 legacy the other warning, and only rows that are all
  // verified pass.
  if (corrupted > 0)
    out.fail(key, label,
             "يوجد " + std::to_string(corrupted) +
                 " نسخة تغير محتواها وفشل فحص SHA-256 — لا تتم استعادتها تلقائيًا");
  else if (legacy > 0 && verified > 0)
    out.warn(key, label,
             std::to_string(verified) + " نسخة موقعة ومتحققة؛ " + std::to_string(legacy) +
                 " نسخة قديمة سليمة بنيويًا لكن توقيعها مرتبط بمفتاح سابق/صيغة قديمة");
  else if (legacy > 0)
    out.warn(
        key, label,
        std::to_string(legacy) +
            " نسخة قديمة سليمة بنيويًا لكن لا يمكن توثيق توقيعها بالمفتاح الحالي — أنشئ نسخة جديدة معتمدة");
  else
    out.pass(key, label, "آخر " + std::to_string(rows.size()) + " نسخة موقعة وسليمة");
}

void check_data_links(Checks& out, const Json& data) {
  std::unordered_set<std::string> clients, techs, assets;
  // An item without id keys as the text of null, never as "".
  const auto collect = [&data](const char* list, std::unordered_set<std::string>& ids) {
    for (const Json& item : value::list_or_empty(data, list)) {
      if (!item.is_object()) continue;
      const Json* id = value::member(item, "id");
      // Ids are stored and looked up as text, so this side and the references below have to go
      // through the same conversion.
      ids.insert(store::id_text(id == nullptr ? Json(nullptr) : *id));
    }
  };
  collect("clients", clients);
  collect("techs", techs);
  collect("assets", assets);
  // techId and assetId are judged only when they name something.
  const auto dangling = [](const Json& obj, const char* name, const std::unordered_set<std::string>& ids) {
    const Json* v = value::member(obj, name);
    // Null and empty text mean that nobody or nothing is assigned, which is not a broken link.
    if (v == nullptr || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty()))
      return false;
    return ids.count(store::id_text(*v)) == 0;
  };
  std::int64_t broken = 0;
  // clientId has no such exemption: whatever text it gives must be among the collected clients.
  for (const Json& asset : value::list_or_empty(data, "assets"))
    if (asset.is_object() && clients.count(store::member_id_text(asset, "clientId")) == 0) ++broken;
  for (const Json& order : value::list_or_empty(data, "orders")) {
    if (!order.is_object()) continue;
    // An order is counted once however many of its links fail, so an unknown client together with
    // an unknown technician adds 1, not 2. The total is a number of records.
    if (clients.count(store::member_id_text(order, "clientId")) == 0 || dangling(order, "techId", techs) ||
        dangling(order, "assetId", assets))
      ++broken;
  }
  if (broken == 0)
    out.pass("data_links", "ترابط العملاء والأصول والأوامر", "جميع الروابط التشغيلية سليمة");
  else
    out.warn("data_links", "ترابط العملاء والأصول والأوامر",
             "يوجد " + std::to_string(broken) + " سجل يحتاج مراجعة روابط");
}

void check_asset_codes(Checks& out, const Json& data) {
  std::unordered_set<std::string> distinct;
  std::size_t taken = 0;
  for (const Json& asset : value::list_or_empty(data, "assets")) {
    if (!asset.is_object()) continue;
    const std::string code = text::trim(store::member_id_text(asset, "code"));
    // Assets without a code are left out of both numbers, otherwise two of them would count as
    // duplicates of each other.
    if (code.empty()) continue;
    ++taken;
    // Codes that differ only in case or in outer white space are the same code, so " A-1" and
    // "a-1" collide.
    distinct.insert(text::lower(code));
  }
  // Counts the surplus entries, not the codes concerned: A-1, a-1, A-1 and B-2 are 4 taken and 2
  // distinct, which gives 2. It cannot go below zero, because each insertion comes with one step
  // of taken.
  const std::size_t duplicates = taken - distinct.size();
  if (duplicates == 0)
    out.pass("asset_codes", "تفرد أرقام الأصول", "لا توجد أرقام أصول مكررة");
  else
    out.warn("asset_codes", "تفرد أرقام الأصول", "يوجد " + std::to_string(duplicates) + " رقم أصل مكرر");
}

std::size_t unicode_digit_count(const std::string& s) {
  std::size_t n = 0;
  // The replacing decoder turns invalid bytes into valid text first; the strict decoder then
  // always has a result, which the dereference relies on.
  const std::u32string code_points = *text::decode_strict(text::decode_replacing(s));
  // Works on code points, so an Arabic-Indic digit counts once although it takes two bytes in
  // UTF-8.
  for (char32_t cp : code_points)
    if (text::is_unicode_digit(cp)) ++n;
  return n;
}

// identity, vat_identity and, for a VAT-registered institution, zatca_integration.
void check_company(Checks& out, const Json& data) {
  // Stands in for a missing or malformed company and is static so that the reference stays valid.
  // Its fields are all absent, and the checks below run without a special case.
  static const Json no_company = Json::object();
  const Json* found = value::member(data, "company");
  const Json& company = found != nullptr && found->is_object() ? *found : no_company;

  if (filled(store::member_id_text(company, "name")) && filled(store::member_id_text(company, "phone")))
    out.pass("identity", "هوية المؤسسة", "اسم المؤسسة ووسيلة الاتصال مسجلان");
  else
    out.warn("identity", "هوية المؤسسة", "أكمل اسم المؤسسة ورقم التواصل قبل التسليم");

  const char* key = "vat_identity";
  const char* label = "بيانات ضريبة القيمة المضافة";
  // Returns before the last entry of this function, so zatca_integration does not appear at all
  // for a company not marked as registered.
  if (value::is_blank(value::member(company, "vatRegistered"))) {
    out.pass(key, label, "المؤسسة غير محددة كمسجلة ضريبيًا؛ لا تُفرض الضريبة تلقائيًا");
    return;
  }
  // The city entered for e-invoicing comes first, and the general one is used only when that is
  // blank.
  std::string city = truthy_text(company, "zatcaCity");
  if (city.empty()) city = truthy_text(company, "city");
  // Only digits are counted, so separators do not matter: "310-1234567-89012" holds 3 + 7 + 5 =
  // 15.
  const bool complete = unicode_digit_count(truthy_text(company, "vatNumber")) == 15 &&
                        filled(truthy_text(company, "zatcaStreet")) &&
                        filled(truthy_text(company, "zatcaBuilding")) && filled(city) &&
                        filled(truthy_text(company, "zatcaPostal"));
  if (complete)
    out.pass(key, label, "الرقم الضريبي وبيانات العنوان الأساسية مسجلة");
  else
    out.warn(key, label, "أكمل الرقم الضريبي (15 رقمًا) والعنوان قبل تهيئة فاتورة");
  // Added whatever the outcome above, so the report of a VAT-registered company is never better
  // than "warning".
  out.warn("zatca_integration", "ربط الفوترة الإلكترونية — فاتورة",
           "محرك مسودات UBL 2.1 + UUID + ICV + PIH + QR(1-5) جاهز محليًا؛ CSID والتوقيع وQR(6-9) "
           "وReporting/Clearance ما زالت مرحلة تالية");
}

void check_settings(Checks& out) {
  const server::ServerConfig& cfg = server::config();
  // Either source is enough: a stored hash or a key from the configuration.
  if (!security::admin_key_hash().empty() || !cfg.ADMIN_KEY.empty())
    out.pass("owner_key", "مفتاح مالك المنصة", "مفتاح المالك مخصص ومفعل");
  else
    out.warn("owner_key", "مفتاح مالك المنصة",
             "لا يوجد مفتاح مالك مخصص — استخدم أداة RESET_OWNER_KEY قبل التشغيل التجاري");
  // Every mode other than exactly "lan" gives the warning.
  if (cfg.NETWORK_MODE == "lan")
    out.pass("network", "وضع الشبكة", "وضع LAN جاهز؛ الوصول الخارجي محصور في بوابة الفني عند التفعيل");
  else
    out.warn("network", "وضع الشبكة",
             "الوضع المحلي الآمن يعمل؛ دخول الفني من الجوال متوقف حتى السماح بالشبكة");
}

void check_legal(Checks& out, store::Connection& c, std::int64_t tenant_id) {
  const auto row = c.query_one("SELECT legal_version,policy_hash FROM legal_acceptances WHERE tenant_id=?",
                               Json::array({tenant_id}));
  // Version and policy hash must both match, so an acceptance of the same version with another
  // hash still warns, as does a tenant without a row.
  const bool current =
      row && value::member_text(*row, "legal_version") == store::LEGAL_VERSION &&
      text::constant_time_equal(value::member_text(*row, "policy_hash"), store::legal_policy_hash());
  if (current)
    out.pass("legal_acceptance", "قبول السياسات القانونية",
             std::string("تم قبول النسخة ") + store::LEGAL_VERSION);
  else
    out.warn("legal_acceptance", "قبول السياسات القانونية",
             "يلزم قبول النسخة القانونية الحالية قبل متابعة الاستخدام");
}

void check_preventive(Checks& out, const Json& data) {
  std::int64_t plans = 0, undated = 0;
  for (const Json& asset : value::list_or_empty(data, "assets")) {
    if (!asset.is_object()) continue;
    const Json* list = value::member(asset, "maintenancePlans");
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& plan : *list) {
      if (!plan.is_object()) continue;
      // Counts inactive plans as well, so the total shown on a pass can exceed the number of
      // active ones.
      ++plans;
      const Json* active = value::member(plan, "active");
      // A plan without the active member counts as active, while one switched off needs no date.
      // Three plans, two dated and one inactive without a date, give 0 undated and pass with a
      // total of 3.
      if ((active == nullptr || value::is_set(*active)) && !filled(store::member_id_text(plan, "nextDate")))
        ++undated;
    }
  }
  if (undated == 0)
    out.pass("preventive", "خطط الصيانة الوقائية",
             std::to_string(plans) + " خطة — جميع الخطط النشطة لها موعد");
  else
    out.warn("preventive", "خطط الصيانة الوقائية",
             "يوجد " + std::to_string(undated) + " خطة نشطة بلا موعد قادم");
}

Json summary_of(std::int64_t errors, std::int64_t warnings, std::int64_t passed) {
  Json s = Json::object();
  s["errors"] = errors;
  s["warnings"] = warnings;
  s["passed"] = passed;
  return s;
}

}  // namespace

Json tenant_diagnostics(store::LockedConnection& c, std::int64_t tenant_id) {
  const auto tenant = c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({tenant_id}));
  // An unknown tenant gets a shorter record without version, times or revision. Its summary says 1
  // error although the list of checks is empty, so a reader must not derive one from the other.
  if (!tenant) {
    Json missing = Json::object();
    missing["status"] = "error";
    missing["checks"] = Json::array();
    missing["summary"] = summary_of(1, 0, 0);
    return missing;
  }
  // Loaded once, so the checks that read the document and the revision in the report all describe
  // the same state.
  const store::TenantDocument doc = store::load_normalized_data(c, tenant_id);
  const server::ServerConfig& cfg = server::config();

  Checks checks;
  check_database(checks, c);
  check_credentials(checks, c, *tenant, tenant_id);
  if (key_file_present(cfg.SECURITY_KEY_FILE))
    checks.pass("security_key", "مفتاح حماية النسخ", "مفتاح HMAC المحلي موجود");
  else
    checks.fail("security_key", "مفتاح حماية النسخ", "مفتاح الحماية غير متاح");
  check_einvoice_rows(checks, c, tenant_id);
  check_backups(checks, c, tenant_id);
  check_data_links(checks, doc.data);
  check_asset_codes(checks, doc.data);
  check_company(checks, doc.data);
  check_settings(checks);
  check_legal(checks, c, tenant_id);
  check_preventive(checks, doc.data);
  // Creates and deletes a file in the program folder, so running the report touches the disk.
  if (program_folder_writable(cfg.BASE))
    checks.pass("writable", "صلاحية حفظ البيانات", "مجلد البرنامج يسمح بالحفظ");
  else
    checks.fail("writable", "صلاحية حفظ البيانات", "Windows يمنع الكتابة في مجلد البرنامج");

  // Must come after the last check, as later entries would not reach the report. A company not
  // marked as VAT-registered gives 16 entries, a registered one 17.
  Json list = checks.take();
  std::int64_t errors = 0, warnings = 0, passed = 0;
  for (const Json& entry : list) {
    const std::string& status = entry.at("status").get_ref<const std::string&>();
    if (status == "error")
      ++errors;
    else if (status == "warning")
      ++warnings;
    else
      ++passed;
  }
  Json report = Json::object();
  // One error outweighs any number of warnings: 1 error, 0 warnings and 15 passed is "error", 0, 2
  // and 14 is "warning", and "ready" needs every entry to pass.
  report["status"] = errors > 0 ? "error" : warnings > 0 ? "warning" : "ready";
  report["version"] = server::VERSION;
  report["checkedAt"] = server::now_iso();
  report["revision"] = doc.revision;
  report["updatedAt"] = doc.updated_at;
  // The list is moved only now because the counting above still read its entries.
  report["checks"] = std::move(list);
  report["summary"] = summary_of(errors, warnings, passed);
  report["networkMode"] = cfg.NETWORK_MODE;
  return report;
}

}  // namespace tavek::recovery
