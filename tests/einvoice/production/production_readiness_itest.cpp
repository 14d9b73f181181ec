// The production readiness report with a real toolchain lookup (fake java, an SDK launcher, the
// system's openssl): one table of profile states to the eighteen checks, their counts and flags.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/local_secret.h"
#include "server/einvoice/production/production_profile.h"
#include "server/einvoice/production/production_readiness.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"
#include "tests/einvoice/production/production_tools_world.h"
#include "tests/support/locked_run.h"

namespace tavek::einvoice::detail {
namespace {

using testing::complete_payload;
using testing::merged;
using testing::ProductionToolsWorld;

// The order in which the report lists its checks. The main test walks the report and this table
// side by side, so a check that is added, dropped or moved must be changed here as well.
const char* const kKeys[] = {"sandbox_baseline", "live_network_lock", "credential_isolation",
                             "vat_registered",   "vat_format",        "vat_real",
                             "seller_identity",  "seller_name",       "egs_stable",
                             "national_address", "address_detail",    "sdk_runtime",
                             "openssl",          "database",          "backup",
                             "live_key",         "live_csid",         "activation_dry_run"};

// The identity of the complete payload, as columns.
const Json kIdentity = {{"organization_unit", "الفرع الرئيسي"},
                        {"organization_name", "مؤسسة النور للصيانة"},
                        {"location", "الرياض"},
                        {"industry", "صيانة"},
                        {"vat_number", "310000000000003"},
                        {"seller_id_scheme", "CRN"},
                        {"seller_id", "1010-1010-10"},
                        {"street", "شارع الملك فهد"},
                        {"building_number", "1234"},
                        {"additional_number", "5678"},
                        {"district", "العليا"},
                        {"postal_code", "12345"},
                        {"city", "الرياض"},
                        {"region", "منطقة الرياض"}};

// Two companies are needed because a backup counts just for the tenant it belongs to: the second
// one supplies a backup that exists but is not the first one's.
class ProductionReadiness : public ProductionToolsWorld {
 protected:
  void SetUp() override {
    ProductionToolsWorld::SetUp();
    // The tools go into the PATH folder that the base set-up has just created, so this cannot come
    // before it.
    install_tools();
    id_ = add_company("TV-000012", {{"name", "مؤسسة النور"}});
    other_ = add_company("TV-000013", {{"name", "أخرى"}});
  }
  Json report() {
    return tavek::testing::run_locked_after(
        db(), [&](store::LockedConnection& c) { return zatca_production_readiness(c, id_); });
  }
  // Makes a backup with empty tenant data and commits it before a report is run. Its id is what a
  // profile refers to as its prepared backup.
  std::int64_t backup_of(std::int64_t tenant) {
    const auto [id, at] =
        store::create_server_backup(db(), tenant, store::empty_data(""), 1, "test", "tenant");
    db().commit();
    return id;
  }
  // Indexes the checks for lookup by name. The map sorts its keys, so the order of the checks has
  // to be tested on the report's own array.
  static std::map<std::string, Json> by_key(const Json& r) {
    std::map<std::string, Json> out;
    for (const Json& c : r["checks"]) out[c["key"]] = c;
    return out;
  }
  std::int64_t id_ = 0, other_ = 0;
};

TEST_F(ProductionReadiness, ChecksFollowTheProfile) {
  const std::int64_t own_backup = backup_of(id_);
  const std::int64_t foreign_backup = backup_of(other_);
  // The production credential is sealed for real, since the check for it has to pass with a value
  // that this machine can open.
  const std::string token = platform::protect_local_secret(Json("token"));
  // A full identity with its own backup, a key and a dry run. Of the eighteen checks just the
  // production credential is then left pending.
  const Json prepared = merged(kIdentity, {{"prepared_backup_id", own_backup},
                                           {"private_key_protected", "DPAPI:k"},
                                           {"activation_dry_run_at", "2026-03-02T09:00:00"},
                                           {"activation_dry_run_fingerprint", "AB12"}});
  // A profile that was just created already has the country SA, so "nothing saved" does not list
  // the country as missing. A country planted as blanks is listed: this check does not read blank
  // as SA, unlike the identity rules. The seller name passes with nothing saved because it is
  // filled from the company.
  const struct {
    const char* name;
    bool sandbox;
    Json columns;
    std::map<std::string, std::string> statuses;  // the checks that do not pass
    // The texts worth pinning for the case. Checks that are not listed here are compared by status
    // alone.
    std::map<std::string, std::string> details;
    // True in exactly the cases that expect no "error": warnings and pending checks do not hold
    // the preflight back.
    bool preflight;
  } cases[] = {
      {"nothing saved",
       false,
       Json::object(),
       {{"sandbox_baseline", "error"},
        {"vat_registered", "error"},
        {"vat_format", "error"},
        {"vat_real", "error"},
        {"seller_identity", "error"},
        {"national_address", "error"},
        {"address_detail", "error"},
        {"backup", "warning"},
        {"live_key", "pending"},
        {"live_csid", "pending"},
        {"activation_dry_run", "pending"}},
       {{"vat_real", "أدخل VAT الحقيقي"},
        {"seller_identity", "أدخل CRN الحقيقي في شاشة تجهيز Production"},
        {"national_address", "ناقص: الشارع، رقم المبنى 4 أرقام، الحي، الرمز البريدي 5 أرقام، المدينة"},
        {"address_detail", "ناقص: الرقم الإضافي 4 أرقام، المنطقة"},
        {"sdk_runtime", "SDK موجود + Java 11.0.21"},
        {"seller_name", "مؤسسة النور"}},
       false},
      {"prepared, warnings and pending left",
       true,
       prepared,
       {{"live_csid", "pending"}},
       {{"seller_identity", "CRN: 1010101010"},
        {"backup", "نسخة تجهيز موقعة ومتحققة — #" + std::to_string(own_backup)},
        {"live_key", "مفتاح Production مستقل محفوظ ومحمي محليًا"},
        {"activation_dry_run", "نجحت محليًا في 2026-03-02T09:00:00"},
        {"vat_registered", "VAT Production: 310000000000003"}},
       true},
      {"a credential and another tenant's backup",
       true,
       merged(prepared, {{"prepared_backup_id", foreign_backup},
                         {"production_token", token},
                         {"production_secret", token}}),
       {{"backup", "warning"}},
       {{"live_csid", "Production CSID محفوظ ومشفر محليًا"}},
       true},
      {"the sandbox VAT",
       true,
       merged(kIdentity, {{"vat_number", "300000000000003"}}),
       {{"vat_real", "error"},
        {"backup", "warning"},
        {"live_key", "pending"},
        {"live_csid", "pending"},
        {"activation_dry_run", "pending"}},
       {{"vat_real", "القيمة المدخلة هي قيمة Sandbox معروفة؛ لا تستخدمها في Production"}},
       false},
      {"a short building, no region, country of blanks, Arabic-Indic VAT",
       true,
       merged(kIdentity, {{"building_number", "123"},
                          {"region", ""},
                          {"country", "  "},
                          {"vat_number", "٣١٠٠٠٠٠٠٠٠٠٠٠٠٣"}}),
       {{"national_address", "error"},
        {"address_detail", "error"},
        {"backup", "warning"},
        {"live_key", "pending"},
        {"live_csid", "pending"},
        {"activation_dry_run", "pending"}},
       {{"national_address", "ناقص: رقم المبنى 4 أرقام، الدولة SA"}, {"address_detail", "ناقص: المنطقة"}},
       false},
      {"a scheme in lower case",
       true,
       merged(kIdentity, {{"seller_id_scheme", "oth"}, {"seller_id", "A1"}, {"organization_name", "مؤ"}}),
       {{"backup", "warning"},
        {"live_key", "pending"},
        {"live_csid", "pending"},
        {"activation_dry_run", "pending"}},
       {{"seller_identity", "OTH: A1"}, {"seller_name", "مؤ"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sandbox state is stored apart from the production profile, so deleting the profile rows
    // below does not undo it.
    plant_sandbox(id_, c.sandbox);
    // Removes what the previous case planted, such as a key or a credential, which would otherwise
    // carry over.
    db().execute("DELETE FROM zatca_production_profiles");
    // Creates the row with its defaults and stable serial first; the columns of the case are then
    // laid over it.
    live_profile(id_);
    if (!c.columns.empty()) plant(id_, c.columns);
    const Json r = report();
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    // Pins the report's top-level members and their order.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"build", "environment", "productionBase", "networkAllowed",
                                        "activationState", "preflightReady", "liveReady", "summary", "checks",
                                        "company", "preparationProfile", "sandbox", "liveProfile", "note"}));
    // This must stop the test when it fails: the loop below indexes the table of 18 keys by
    // position and would run past its end on a longer list.
    ASSERT_EQ(r["checks"].size(), 18u);
    int n = 0;
    for (const Json& check : r["checks"]) {
      EXPECT_EQ(check["key"], kKeys[n++]);
      // A check without an entry in the case is expected to pass, so an unexpected warning fails
      // as well.
      const auto want = c.statuses.find(check["key"]);
      const std::string status = want == c.statuses.end() ? "pass" : want->second;
      EXPECT_EQ(check["status"], status) << check.dump();
      // Blocking goes with errors alone; a warning or a pending check is shown but does not block.
      EXPECT_EQ(check["blocking"], status == "error") << check["key"];
    }
    const auto checks = by_key(r);
    for (const auto& [key, detail] : c.details) EXPECT_EQ(checks.at(key)["detail"], detail) << key;
    const Json& s = r["summary"];
    EXPECT_EQ(s["total"], 18);
    // Each check falls under one of the four counts. With nothing saved that is 7 passed, 1
    // warning, 7 errors and 3 pending, which makes 18.
    EXPECT_EQ(
        s["passed"].get<int>() + s["warnings"].get<int>() + s["errors"].get<int>() + s["pending"].get<int>(),
        18);
    EXPECT_EQ(r["preflightReady"], c.preflight);
    // Stays false even for the case that has a key, a credential and a dry run: passing those
    // checks does not open live use.
    EXPECT_EQ(r["liveReady"], false);
    EXPECT_EQ(r["networkAllowed"], false);
    EXPECT_EQ(r["sandbox"]["compliance"]["complete"], c.sandbox);
  }
}

TEST_F(ProductionReadiness, CompanyMembersShowTheFoldedValues) {
  plant_sandbox(id_, false);
  live_profile(id_);
  // The VAT number in Arabic-Indic digits and the seller id with hyphens are planted as they
  // stand, bypassing the normalising that a save would do. The report therefore has to fold them
  // itself.
  plant(id_, merged(kIdentity, {{"vat_number", "٣١٠٠٠٠٠٠٠٠٠٠٠٠٣"}, {"network_enabled", 1}}));
  const Json r = report();
  // The seller id "1010-1010-10" appears as 1010101010. Comparing dumped text pins the member
  // order too.
  EXPECT_EQ(r["company"].dump(), Json({{"vatNumber", "310000000000003"},
                                       {"sellerIdScheme", "CRN"},
                                       {"sellerId", "1010101010"},
                                       {"name", "مؤسسة النور للصيانة"}})
                                     .dump());
  // The live profile shows the stored flag as it is, while the preparation profile reports the
  // network as off whatever the column holds.
  EXPECT_EQ(r["liveProfile"]["networkEnabled"], true);
  EXPECT_EQ(r["preparationProfile"]["networkEnabled"], false);
  EXPECT_EQ(r["activationState"], "hard_locked");
}

TEST_F(ProductionReadiness, AForeignKeyViolationFailsTheDatabaseCheck) {
  // With enforcement on, the next insert would be refused, and the check would have no violation
  // to find.
  db().execute("PRAGMA foreign_keys=OFF");
  db().execute("INSERT INTO zatca_production_profiles(tenant_id) VALUES(999)");
  db().commit();
  // Switching enforcement on does not examine rows that are already there, so the orphan stays in
  // place for the report to count.
  db().execute("PRAGMA foreign_keys=ON");
  const auto checks = by_key(report());
  EXPECT_EQ(checks.at("database")["status"], "error");
  // The file itself is sound, so the quick check says ok; the single orphan row is what turns the
  // check into an error.
  EXPECT_EQ(checks.at("database")["detail"], "QuickCheck=ok / FK=1");
}

TEST_F(ProductionReadiness, ToolsMissing) {
  // This folder is the whole PATH of the toolchain, so both java and openssl disappear. The SDK
  // folder stays, which shows that the runtime check needs Java as well as the SDK.
  std::filesystem::remove_all(bin());
  const auto checks = by_key(report());
  EXPECT_EQ(checks.at("sdk_runtime")["detail"], "SDK الرسمي وJava المتوافق مطلوبان قبل التشغيل الحقيقي");
  EXPECT_EQ(checks.at("openssl")["detail"], "OpenSSL غير موجود");
}

TEST(SdkRuntimeDetail, VersionsOrTheirStandIns) {
  // Each part falls back by itself: a blank SDK version becomes "موجود", and a blank Java version
  // gives way to the major number. With a major of 0 the bare word "Java" is left, not "Java 0".
  const struct {
    Json tools;
    const char* detail;
  } cases[] = {
      {{{"sdkVersion", "3.4.1"}, {"javaVersion", "11.0.21"}, {"javaMajor", 11}}, "SDK 3.4.1 + Java 11.0.21"},
      {{{"sdkVersion", ""}, {"javaVersion", ""}, {"javaMajor", 11}}, "SDK موجود + Java 11"},
      {{{"sdkVersion", ""}, {"javaVersion", ""}, {"javaMajor", 0}}, "SDK موجود + Java"},
  };
  for (const auto& c : cases) EXPECT_EQ(zatca_sdk_runtime_detail(c.tools), c.detail);
}

}  // namespace
}  // namespace tavek::einvoice::detail
