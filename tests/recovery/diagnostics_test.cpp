/*
 * Checks the health report that tenant_diagnostics builds for one tenant. A fresh tenant's report
 * is compared word for word and serves as the baseline: no errors, four warnings, twelve passes.
 * The table in kCases then changes one condition per run: the test adds a tenant, applies the
 * change, makes the report in a locked section and compares the named entry, the counts and the
 * overall status. Change and report meet in the fixture's database, folder and configuration, so
 * the change has to come first. Separate tests cover a missing tenant, unreadable rows, the
 * caller's open transaction and the write probe file.
 */
#include "server/recovery/diagnostics.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/errors.h"
#include "repair_world.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/security/owner_key.h"
#include "server/store/legal.h"

namespace tavek::recovery::testing {
namespace {

namespace fs = std::filesystem;

using Diagnostics = RepairWorld;

// The report as its routes make it: in a locked section of its own.
Json diagnose(std::int64_t tenant_id) {
  // The lock is held for the whole call, so the report's reads happen inside one section. The
  // result is returned by value and stays usable after the section has ended.
  return store::locked_section([&](store::LockedConnection& c) { return tenant_diagnostics(c, tenant_id); });
}

// Builds one entry with its members in the order key, label, status, detail. The fresh-tenant test
// compares serialized text, so another order here would fail it even with equal values.
Json check(const char* key, const char* label, const char* status, const char* detail) {
  return Json{{"key", key}, {"label", label}, {"status", status}, {"detail", detail}};
}

// Pins the complete answer, including the order of the entries and the exact wording. A new check,
// a reworded detail or a moved entry has to be carried over here, and a new check also shifts the
// counts in kCases.
TEST_F(Diagnostics, FreshTenantGivesTheWholeReport) {
  const std::int64_t id = add_tenant();
  Json expected = Json::object();
  // No entry is an error but four are warnings, and one warning is enough to keep the overall
  // status from being a pass.
  expected["status"] = "warning";
  expected["version"] = "1.1.0";
  // Compared for equality with the time the report takes itself, so now_iso() must give the same
  // text here, for updatedAt below and inside the report.
  expected["checkedAt"] = server::now_iso();
  expected["revision"] = 1;
  expected["updatedAt"] = server::now_iso();
  // Sixteen entries in report order. The four warnings are backup, owner_key, network and
  // legal_acceptance: a new tenant has no backup and no acceptance, and the installation has no
  // owner key and runs in local mode.
  expected["checks"] = Json::array({
      check("database", "سلامة قاعدة البيانات", "pass", "SQLite Quick Check: OK"),
      check("foreign_keys", "سلامة العلاقات المركزية", "pass", "لا توجد أخطاء علاقات"),
      check("credentials", "تشفير رموز الدخول", "pass", "رمز المؤسسة ورموز الفنيين مشفرة PBKDF2"),
      check("security_key", "مفتاح حماية النسخ", "pass", "مفتاح HMAC المحلي موجود"),
      check("zatca_secrets", "حماية اعتمادات ZATCA", "pass", "لا توجد مفاتيح أو أسرار ZATCA مكشوفة نصيًا"),
      check("production_lock", "قفل الاتصال الحي بـ ZATCA", "pass", "Production الحقيقي مقفل في RC2.11.16"),
      check("backup", "النسخ الاحتياطي", "warning",
            "لا توجد نسخة مركزية بعد — أنشئ نسخة قبل الانتقال للإنتاج"),
      check("data_links", "ترابط العملاء والأصول والأوامر", "pass", "جميع الروابط التشغيلية سليمة"),
      check("asset_codes", "تفرد أرقام الأصول", "pass", "لا توجد أرقام أصول مكررة"),
      check("identity", "هوية المؤسسة", "pass", "اسم المؤسسة ووسيلة الاتصال مسجلان"),
      check("vat_identity", "بيانات ضريبة القيمة المضافة", "pass",
            "المؤسسة غير محددة كمسجلة ضريبيًا؛ لا تُفرض الضريبة تلقائيًا"),
      check("owner_key", "مفتاح مالك المنصة", "warning",
            "لا يوجد مفتاح مالك مخصص — استخدم أداة RESET_OWNER_KEY قبل التشغيل التجاري"),
      check("network", "وضع الشبكة", "warning",
            "الوضع المحلي الآمن يعمل؛ دخول الفني من الجوال متوقف حتى السماح بالشبكة"),
      check("legal_acceptance", "قبول السياسات القانونية", "warning",
            "يلزم قبول النسخة القانونية الحالية قبل متابعة الاستخدام"),
      check("preventive", "خطط الصيانة الوقائية", "pass", "0 خطة — جميع الخطط النشطة لها موعد"),
      check("writable", "صلاحية حفظ البيانات", "pass", "مجلد البرنامج يسمح بالحفظ"),
  });
  // Tallies the entries above: 0 + 4 + 12 = 16. There is no zatca_integration entry, because that
  // one appears for tenants registered for VAT.
  expected["summary"] = {{"errors", 0}, {"warnings", 4}, {"passed", 12}};
  expected["networkMode"] = "local";
  // Comparing the compact text rather than the values makes the order of members part of the
  // check.
  EXPECT_EQ(json::compact(diagnose(id)), json::compact(expected));
  // The writable check creates a file under this name to prove that the folder accepts writes, and
  // has to remove it again before the report is returned.
  EXPECT_FALSE(fs::exists(dir_ / kWriteProbeName));
}

// An unknown tenant is answered with a short report instead of an exception, and before the folder
// is probed for writing.
TEST_F(Diagnostics, MissingTenantGivesTheThreeMemberAnswerAndLeavesTheProbeAlone) {
  // The probe name is occupied in advance. Had the writable check run, it would have replaced or
  // removed this file, so unchanged content shows that it was not reached.
  const fs::path probe = dir_ / kWriteProbeName;
  files::write_in_place(probe, "left by someone");
  const Json answer = diagnose(404);
  // The single error is the missing tenant itself: it is counted in the summary although checks
  // stays empty, so here the counts do not add up to the number of entries.
  EXPECT_EQ(json::compact(answer),
            R"({"status":"error","checks":[],"summary":{"errors":1,"warnings":0,"passed":0}})");
  EXPECT_EQ(files::read(probe), "left by someone");
}

// Making a report must leave the caller's work as it was: no rows changed, no transaction opened,
// and none ended that the caller had begun.
TEST_F(Diagnostics, ReadsOnlyAndSeesTheCallersUncommittedChange) {
  const std::int64_t id = add_tenant();
  store::locked_section([&](store::LockedConnection& c) {
    sqlite3* handle = c.raw().getHandle();
    // SQLite counts the rows inserted, updated or deleted since the connection was opened. An
    // equal count before and after the report therefore means that it changed no row, not even one
    // it put back afterwards.
    const int writes = sqlite3_total_changes(handle);
    EXPECT_EQ(tenant_diagnostics(c, id).at("status"), "warning");
    EXPECT_EQ(sqlite3_total_changes(handle), writes);
    // Also rules out a transaction that was opened for reading and left behind, which would change
    // how the caller's next statement is committed.
    EXPECT_FALSE(c.in_transaction());

    // This update opens a transaction that stays uncommitted. The report runs on the same
    // connection, so it must already see the empty code and turn credentials into an error.
    c.execute("UPDATE tenants SET access_code='' WHERE id=?", Json::array({id}));
    EXPECT_EQ(entry(tenant_diagnostics(c, id), "credentials").at("status"), "error");
    // A commit or rollback inside the report would have ended the transaction and made this false.
    EXPECT_TRUE(c.in_transaction());
  });
}

// Stored data that cannot be judged is an internal failure (answered 500), never a bad request.
TEST_F(Diagnostics, UnreadableStoredDataFailsAsAnInternalError) {
  const std::int64_t id = add_tenant();
  // Two kinds of damage: a value of the wrong type in a column, and a stored payload that does not
  // parse.
  const std::function<void()> breakers[] = {
      [&] {
        // SQLite keeps text that it cannot convert to a number, even in an integer column, so the
        // insert succeeds and the trouble shows when the report reads the flag.
        sql("INSERT INTO zatca_production_profiles(tenant_id,network_enabled) VALUES(?,'abc')",
            Json::array({id}));
      },
      [&] {
        // The document change comes first because it creates the client row; without it the UPDATE
        // below would match nothing and break nothing.
        change_document(id, {{"clients", Json::array({{{"id", "c1"}}})}});
        sql("UPDATE clients SET payload_json='{' WHERE tenant_id=?", Json::array({id}));
      },
  };
  for (const auto& breaker : breakers) {
    breaker();
    // Handlers are tried from top to bottom, so the one for ValueError stands before the general
    // one. A ValueError fails the test, while another standard exception is the expected outcome.
    try {
      diagnose(id);
      // Reached when diagnose() returned normally, which would mean that the damaged row was
      // ignored or judged as if it were sound.
      ADD_FAILURE() << "no failure";
    } catch (const ValueError& e) {
      ADD_FAILURE() << "answered as a bad request: " << e.what();
    } catch (const std::exception&) {
    }
  }
}

// One row of the table: a change to a fresh tenant, the entry it should affect, and the totals of
// the whole report after it.
struct Case {
  // Becomes the last part of the test's name, so it must be unique within the table and consist of
  // letters, digits and underscores.
  const char* name;
  // Runs after the tenant has been added and before the report is made. It receives the tenant's
  // id, which some rows ignore because they change the installation instead.
  std::function<void(RepairWorld&, std::int64_t)> change;
  const char* key;
  const char* status;
  std::string detail;
  // Together they must equal the number of entries: 16 normally, 17 for a tenant registered for
  // VAT. That is how a side effect on another check is noticed.
  int errors, warnings, passed;
  // "error" as soon as errors is above zero, otherwise "warning" in these rows, since at least
  // three warnings remain in each of them.
  const char* overall;
};

// The parameter interface is added separately because the fixture already brings its own test base
// through RepairWorld.
class DiagnosticsCases : public RepairWorld, public ::testing::WithParamInterface<Case> {};

// Stores one value in a single credential column. The expected verdict follows from the text
// alone: empty or starting with exactly "DPAPI:" passes, while a leading blank, lower case or
// another prefix counts as unprotected.
void credential(RepairWorld& w, std::int64_t id, const std::string& value) {
  w.db().execute("INSERT INTO zatca_security_profiles(tenant_id,compliance_token) VALUES(?,?)",
                 Json::array({id, value}));
  // The row was written through execute(), so it is committed by hand before the report opens its
  // own section.
  w.db().commit();
}

// Gives assets and orders a client to point at, so that data_links stays a pass in rows about
// something else. It must be defined before kCases, which copies it while the file's globals are
// initialized in order.
const Json kClient = {{"id", "c1"}, {"name", "عميل"}};

// Adds the backups in list order, so the first verdict belongs to the oldest one. With six entries
// and a report that looks at the newest five, a corrupted first entry goes unnoticed. The list is
// captured by value because the temporary vector is gone when the test runs.
std::function<void(RepairWorld&, std::int64_t)> backups(std::vector<std::string> verdicts) {
  return [verdicts](RepairWorld& w, std::int64_t id) {
    for (const std::string& v : verdicts) w.add_backup(id, v);
  };
}

// Turns document lists, and optionally company fields, into a change for the table. Both are
// captured by value, since the returned function runs long after the table was built.
std::function<void(RepairWorld&, std::int64_t)> lists(Json l, Json company = Json::object()) {
  return [l, company](RepairWorld& w, std::int64_t id) { w.change_document(id, l, company); };
}

// Starts from a complete VAT identity and lets the given fields replace parts of it, so a row
// names just what it breaks. With {"zatcaPostal", " "} everything else stays valid and the blank
// postal code alone causes the warning.
std::function<void(RepairWorld&, std::int64_t)> vat(Json company) {
  Json base = {{"vatRegistered", true},   {"vatNumber", "300000000000003"}, {"zatcaStreet", "شارع الملك فهد"},
               {"zatcaBuilding", "1234"}, {"zatcaCity", "الرياض"},          {"zatcaPostal", "12345"}};
  // Given fields win over the defaults, and an empty object leaves the complete identity as it is.
  for (const auto& [k, v] : company.items()) base[k] = v;
  return lists(Json::object(), base);
}

// Shared by the rows with 14 digits, 16 digits and a blank postal code, because the report has one
// wording for an incomplete number or address.
const char* const kVatWarning = "أكمل الرقم الضريبي (15 رقمًا) والعنوان قبل تهيئة فاتورة";

// Totals are read against the untouched 0/4/12. A pass turned into an error gives 1/4/11, a pass
// into a warning 0/5/11, a warning into a pass 0/3/13 and a warning into an error 1/3/12. VAT rows
// carry the extra zatca_integration warning, hence 0/5/12 when complete and 0/6/11 when not.
const Case kCases[] = {
    {"EmptyInstitutionCode", [](RepairWorld& w, std::int64_t) { w.sql("UPDATE tenants SET access_code=''"); },
     "credentials", "error", "يوجد رمز دخول غير مشفر يحتاج ترقية", 1, 4, 11, "error"},
    {"DisabledTechnicianWithPlainCode",
     [](RepairWorld& w, std::int64_t id) {
       // The account is stored with enabled = 0. A readable code counts even when the technician
       // cannot use it.
       w.sql("INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) VALUES(?,?,?,0,'')",
             Json::array({id, "t1", "1234"}));
     },
     "credentials", "error", "يوجد رمز دخول غير مشفر يحتاج ترقية", 1, 4, 11, "error"},
    {"KeyFileOf31Bytes", [](RepairWorld& w, std::int64_t) { w.write_key_file(31); }, "security_key", "error",
     "مفتاح الحماية غير متاح", 1, 4, 11, "error"},
    {"KeyFileOf32Bytes", [](RepairWorld& w, std::int64_t) { w.write_key_file(32); }, "security_key", "pass",
     "مفتاح HMAC المحلي موجود", 0, 4, 12, "warning"},
    {"KeyFolder",
     [](RepairWorld&, std::int64_t) {
       // The file has to go first, since a folder cannot be created over it. The path then still
       // exists, so a bare existence test would wrongly pass.
       fs::remove(server::config().SECURITY_KEY_FILE);
       fs::create_directory(server::config().SECURITY_KEY_FILE);
     },
     "security_key", "error", "مفتاح الحماية غير متاح", 1, 4, 11, "error"},
    {"NoKeyFileButAPassphrase",
     [](RepairWorld& w, std::int64_t) {
       // With the file gone the passphrase is the one key source left, and the entry is still an
       // error: this check is about the key file.
       fs::remove(server::config().SECURITY_KEY_FILE);
       w.install([](server::ServerConfig&) {}, {{"TAVEK_SECURITY_KEY", "passphrase of the site"}});
     },
     "security_key", "error", "مفتاح الحماية غير متاح", 1, 4, 11, "error"},
    {"CredentialEmpty", [](RepairWorld& w, std::int64_t id) { credential(w, id, ""); }, "zatca_secrets", "pass",
     "لا توجد مفاتيح أو أسرار ZATCA مكشوفة نصيًا", 0, 4, 12, "warning"},
    {"CredentialProtected", [](RepairWorld& w, std::int64_t id) { credential(w, id, "DPAPI:x"); }, "zatca_secrets",
     "pass", "لا توجد مفاتيح أو أسرار ZATCA مكشوفة نصيًا", 0, 4, 12, "warning"},
    {"CredentialBlankBeforePrefix", [](RepairWorld& w, std::int64_t id) { credential(w, id, " DPAPI:x"); },
     "zatca_secrets", "error", "يوجد 1 حقل اعتماد قديم غير محمي يحتاج ترقية DPAPI", 1, 4, 11, "error"},
    {"CredentialLowerCasePrefix", [](RepairWorld& w, std::int64_t id) { credential(w, id, "dpapi:x"); },
     "zatca_secrets", "error", "يوجد 1 حقل اعتماد قديم غير محمي يحتاج ترقية DPAPI", 1, 4, 11, "error"},
    {"CredentialBase64Only", [](RepairWorld& w, std::int64_t id) { credential(w, id, "DEV64:c2VjcmV0"); },
     "zatca_secrets", "error", "يوجد 1 حقل اعتماد قديم غير محمي يحتاج ترقية DPAPI", 1, 4, 11, "error"},
    {"CredentialPlain", [](RepairWorld& w, std::int64_t id) { credential(w, id, "token-in-clear"); },
     "zatca_secrets", "error", "يوجد 1 حقل اعتماد قديم غير محمي يحتاج ترقية DPAPI", 1, 4, 11, "error"},
    {"TenPlainCredentials",
     [](RepairWorld& w, std::int64_t id) {
       // Two tables with five filled columns each give 2 x 5 = 10. The message counts fields, not
       // rows, yet they add a single error to the summary.
       for (const char* table : {"zatca_security_profiles", "zatca_production_profiles"})
         w.sql(std::string("INSERT INTO ") + table +
                   "(tenant_id,compliance_token,compliance_secret,production_token,production_secret,"
                   "private_key_protected) VALUES(?,'a','b','c','d','e')",
               Json::array({id}));
     },
     "zatca_secrets", "error", "يوجد 10 حقل اعتماد قديم غير محمي يحتاج ترقية DPAPI", 1, 4, 11, "error"},
    {"NetworkDisabled",
     [](RepairWorld& w, std::int64_t id) {
       // A row with the flag at 0 must be judged like no row at all, which NoProductionRow covers.
       w.sql("INSERT INTO zatca_production_profiles(tenant_id,network_enabled) VALUES(?,0)", Json::array({id}));
     },
     "production_lock", "pass", "Production الحقيقي مقفل في RC2.11.16", 0, 4, 12, "warning"},
    {"NetworkEnabled",
     [](RepairWorld& w, std::int64_t id) {
       w.sql("INSERT INTO zatca_production_profiles(tenant_id,network_enabled) VALUES(?,1)", Json::array({id}));
     },
     "production_lock", "error", "يوجد إعداد اتصال Production غير متوافق مع قفل هذا الإصدار", 1, 4, 11, "error"},
    {"NoProductionRow", [](RepairWorld&, std::int64_t) {}, "production_lock", "pass",
     "Production الحقيقي مقفل في RC2.11.16", 0, 4, 12, "warning"},
    {"CorruptedAmongLegacyKeys", backups({"legacy_key", "corrupted", "legacy_key", "legacy_key"}), "backup",
     "error", "يوجد 1 نسخة تغير محتواها وفشل فحص SHA-256 — لا تتم استعادتها تلقائيًا", 1, 3, 12, "error"},
    {"TwoUnsigned", backups({"legacy_unsigned", "legacy_unsigned"}), "backup", "warning",
     "2 نسخة قديمة سليمة بنيويًا لكن لا يمكن توثيق توقيعها بالمفتاح الحالي — أنشئ نسخة جديدة معتمدة", 0, 4, 12,
     "warning"},
    {"VerifiedAndLegacyKey", backups({"legacy_key", "verified", "legacy_key", "verified", "verified"}), "backup",
     "warning", "3 نسخة موقعة ومتحققة؛ 2 نسخة قديمة سليمة بنيويًا لكن توقيعها مرتبط بمفتاح سابق/صيغة قديمة", 0,
     4, 12, "warning"},
    {"CorruptedSixthNewestUnseen", backups({"corrupted", "verified", "verified", "verified", "verified", "verified"}),
     "backup", "pass", "آخر 5 نسخة موقعة وسليمة", 0, 3, 13, "warning"},
    {"OrderMissingEverythingCountsOnce",
     lists({{"clients", Json::array({kClient})},
            {"orders", Json::array({{{"id", 1}, {"clientId", "gone"}, {"techId", "gone"}, {"assetId", "gone"}}})}}),
     "data_links", "warning", "يوجد 1 سجل يحتاج مراجعة روابط", 0, 5, 11, "warning"},
    {"NumberAndDigitsMatchAndEmptyLinksAreSkipped",
     lists({{"clients", Json::array({{{"id", 7}}})},
            {"orders", Json::array({{{"id", 1}, {"clientId", "7"}, {"techId", ""}},
                                    {{"id", 2}, {"clientId", 7}, {"techId", nullptr}}})}}),
     "data_links", "pass", "جميع الروابط التشغيلية سليمة", 0, 4, 12, "warning"},
    {"AssetWithoutClientAndOrderWithoutClient",
     lists({{"clients", Json::array({kClient})},
            {"assets", Json::array({{{"id", "a1"}, {"clientId", "c9"}}})},
            {"orders", Json::array({{{"id", 1}}})}}),
     "data_links", "warning", "يوجد 2 سجل يحتاج مراجعة روابط", 0, 5, 11, "warning"},
    {"AssetCodesDifferingInCaseAndBlanks",
     lists({{"clients", Json::array({kClient})},
            {"assets", Json::array({{{"id", "a1"}, {"clientId", "c1"}, {"code", "ÄB-1"}},
                                    {{"id", "a2"}, {"clientId", "c1"}, {"code", "  äb-1 "}},
                                    {{"id", "a3"}, {"clientId", "c1"}, {"code", "  "}},
                                    {{"id", "a4"}, {"clientId", "c1"}}})}}),
     "asset_codes", "warning", "يوجد 1 رقم أصل مكرر", 0, 5, 11, "warning"},
    {"ThreeEqualAssetCodes",
     lists({{"clients", Json::array({kClient})},
            {"assets", Json::array({{{"id", "a1"}, {"clientId", "c1"}, {"code", "X"}},
                                    {{"id", "a2"}, {"clientId", "c1"}, {"code", "X"}},
                                    {{"id", "a3"}, {"clientId", "c1"}, {"code", "x"}}})}}),
     "asset_codes", "warning", "يوجد 2 رقم أصل مكرر", 0, 5, 11, "warning"},
    {"NoPhone", lists(Json::object(), {{"phone", "   "}}), "identity", "warning",
     "أكمل اسم المؤسسة ورقم التواصل قبل التسليم", 0, 5, 11, "warning"},
    {"VatGroupedDigitsAndCityFallback",
     vat({{"vatNumber", "300 000-000 000 003"}, {"zatcaCity", ""}, {"city", "جدة"}}), "vat_identity", "pass",
     "الرقم الضريبي وبيانات العنوان الأساسية مسجلة", 0, 5, 12, "warning"},
    {"VatArabicIndicDigits", vat({{"vatNumber", "٣٠٠٠٠٠٠٠٠٠٠٠٠٠٣"}}), "vat_identity", "pass",
     "الرقم الضريبي وبيانات العنوان الأساسية مسجلة", 0, 5, 12, "warning"},
    {"VatFourteenDigits", vat({{"vatNumber", "30000000000003"}}), "vat_identity", "warning", kVatWarning, 0, 6, 11,
     "warning"},
    {"VatSixteenDigits", vat({{"vatNumber", "3000000000000003"}}), "vat_identity", "warning", kVatWarning, 0, 6, 11,
     "warning"},
    {"VatWithoutPostalCode", vat({{"zatcaPostal", " "}}), "vat_identity", "warning", kVatWarning, 0, 6, 11,
     "warning"},
    {"VatIntegrationEntry", vat(Json::object()), "zatca_integration", "warning",
     "محرك مسودات UBL 2.1 + UUID + ICV + PIH + QR(1-5) جاهز محليًا؛ CSID والتوقيع وQR(6-9) وReporting/Clearance ما "
     "زالت مرحلة تالية",
     0, 5, 12, "warning"},
    {"OwnerKeyHash", [](RepairWorld&, std::int64_t) { security::set_admin_key_hash("pbkdf2_sha256$1000$aa$bb"); },
     "owner_key", "pass", "مفتاح المالك مخصص ومفعل", 0, 3, 13, "warning"},
    {"PlainOwnerKeySetting",
     [](RepairWorld& w, std::int64_t) { w.install([](server::ServerConfig&) {}, {{"TAVEK_ADMIN_KEY", " owner "}}); },
     "owner_key", "pass", "مفتاح المالك مخصص ومفعل", 0, 3, 13, "warning"},
    {"LanNetwork",
     [](RepairWorld& w, std::int64_t) { w.install([](server::ServerConfig&) {}, {{"TAVEK_NETWORK_MODE", " LAN "}}); },
     "network", "pass", "وضع LAN جاهز؛ الوصول الخارجي محصور في بوابة الفني عند التفعيل", 0, 3, 13, "warning"},
    {"LegalCurrent",
     [](RepairWorld& w, std::int64_t id) {
       // Version and policy hash both match the current ones. The empty accepted_at does not
       // prevent the pass.
       w.sql("INSERT INTO legal_acceptances(tenant_id,legal_version,accepted_at,policy_hash) VALUES(?,?,'',?)",
             Json::array({id, store::LEGAL_VERSION, store::legal_policy_hash()}));
     },
     "legal_acceptance", "pass", "تم قبول النسخة 2026.09-L2", 0, 3, 13, "warning"},
    {"LegalOlderVersion",
     [](RepairWorld& w, std::int64_t id) {
       // The hash is current and the version is not, so the version alone must be enough to ask
       // for acceptance again.
       w.sql("INSERT INTO legal_acceptances(tenant_id,legal_version,accepted_at,policy_hash) VALUES(?,?,'',?)",
             Json::array({id, "2026.01-L1", store::legal_policy_hash()}));
     },
     "legal_acceptance", "warning", "يلزم قبول النسخة القانونية الحالية قبل متابعة الاستخدام", 0, 4, 12, "warning"},
    {"LegalOtherPolicyHash",
     [](RepairWorld& w, std::int64_t id) {
       // The reverse case: the version is current but the hash belongs to another text, so a
       // policy changed under the same version needs a new acceptance.
       w.sql("INSERT INTO legal_acceptances(tenant_id,legal_version,accepted_at,policy_hash) VALUES(?,?,'',?)",
             Json::array({id, store::LEGAL_VERSION, std::string(64, 'a')}));
     },
     "legal_acceptance", "warning", "يلزم قبول النسخة القانونية الحالية قبل متابعة الاستخدام", 0, 4, 12, "warning"},
    {"ActivePlanWithBlankDate",
     lists({{"clients", Json::array({kClient})},
            {"assets", Json::array({{{"id", "a1"},
                                     {"clientId", "c1"},
                                     {"maintenancePlans", Json::array({{{"id", "p1"}, {"active", false}},
                                                                       {{"id", "p2"}, {"nextDate", "  "}},
                                                                       {{"id", "p3"}, {"nextDate", "2025-07-01"}}})}}})}}),
     "preventive", "warning", "يوجد 1 خطة نشطة بلا موعد قادم", 0, 5, 11, "warning"},
    {"PlansAllDatedAndPlansThatAreNotAList",
     lists({{"clients", Json::array({kClient})},
            {"assets", Json::array({{{"id", "a1"},
                                     {"clientId", "c1"},
                                     {"maintenancePlans", Json::array({{{"id", "p1"}, {"active", false}},
                                                                       {{"id", "p2"}, {"nextDate", "2025-07-01"}}})}},
                                    {{"id", "a2"}, {"clientId", "c1"}, {"maintenancePlans", "p9"}}})}}),
     "preventive", "pass", "2 خطة — جميع الخطط النشطة لها موعد", 0, 4, 12, "warning"},
    {"ProbeNameTakenByAFolder",
     [](RepairWorld& w, std::int64_t) { fs::create_directory(w.dir_ / kWriteProbeName); }, "writable", "error",
     "Windows يمنع الكتابة في مجلد البرنامج", 1, 4, 11, "error"},
};

TEST_P(DiagnosticsCases, ChangeGivesItsEntryAndSummary) {
  const Case& c = GetParam();
  // The tenant must exist before the change, because several rows update or extend what belongs to
  // it.
  const std::int64_t id = add_tenant();
  c.change(*this, id);
  const Json report = diagnose(id);
  const Json& e = entry(report, c.key);
  // value() falls back to an empty string, so a missing member shows up as a mismatch instead of
  // an exception.
  EXPECT_EQ(e.value("status", ""), c.status);
  EXPECT_EQ(e.value("detail", ""), c.detail);
  EXPECT_EQ(report.at("summary"),
            (Json{{"errors", c.errors}, {"warnings", c.warnings}, {"passed", c.passed}}));
  EXPECT_EQ(report.at("status"), c.overall);
  // Ties the counts to the list itself, for example 1 + 4 + 11 = 16, so an entry with an uncounted
  // status or a dropped entry fails here.
  EXPECT_EQ(report.at("checks").size(), static_cast<std::size_t>(c.errors + c.warnings + c.passed));
}

// Names each run after its row, so a failure shows the case instead of an index.
INSTANTIATE_TEST_SUITE_P(Table, DiagnosticsCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Writing through the link would overwrite a file elsewhere. The probe has to replace the link
// itself, and the entry still passes because the folder is writable.
TEST_F(Diagnostics, ProbeNameTakenByALinkIsReplacedWithoutTouchingItsTarget) {
  const std::int64_t id = add_tenant();
  const fs::path target = dir_ / "elsewhere.txt";
  files::write_in_place(target, "precious");
  fs::create_symlink(target, dir_ / kWriteProbeName);
  EXPECT_EQ(entry(diagnose(id), "writable").at("status"), "pass");
  EXPECT_EQ(files::read(target), "precious");
  // symlink_status looks at the name without following it, so this holds only when neither the
  // link nor a probe file is left.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / kWriteProbeName)));
}

}  // namespace
}  // namespace tavek::recovery::testing
