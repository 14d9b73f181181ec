// The production preparation routes on requests built in memory: the gate before anything else, the
// save in the action frame, the fixed refusal of the activation and the JSON 404 of near paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "platform/local_secret.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/open_connection.h"
#include "tests/http/account_world.h"

namespace tavek::http {
namespace {

using testing::AccountWorld;

// Sends in-memory requests to the production routes and checks each reply together with the rows
// it leaves in the database. The fixture gives every test one planted tenant with a session and a
// tool folder that stays empty; tests without a session pass an empty token instead. Row counts
// before and after show which requests write: a refusal at the gate leaves nothing, a readiness
// read creates the profile rows, and a failed dry run still keeps its record.
constexpr const char* kReadiness = "/api/client/zatca/production-readiness";
constexpr const char* kSave = "/api/client/zatca/production-preparation/save";
constexpr const char* kActivate = "/api/client/zatca/production/activate";
constexpr const char* kHardLock =
    "Production hard lock: RC2.9.6 لا يسمح بتفعيل أو إرسال أي طلب حقيقي إلى ZATCA. محاكاة التفعيل محلية فقط.";

class ProductionRoutes : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
    // No tool on this PATH: the status call starts no process.
    std::filesystem::create_directories(dir_ / "bin");
    einvoice::ToolchainSettings s;
    s.env = {{"PATH", (dir_ / "bin").string()}, {"HOME", dir_.path().string()}};
    s.sdk_dir = dir_ / "ZATCA_SDK";
    s.system_jdk_dir = dir_ / "jvm";
    einvoice::set_toolchain_settings(s);
    plant_tenant(1, "TV-000001", "code-of-one");
    token_ = client_session(1);
  }
  void TearDown() override {
    einvoice::set_toolchain_settings(std::nullopt);
    platform::set_local_secret_key_dir(std::nullopt);
    AccountWorld::TearDown();
  }
  // A table name cannot be bound as a parameter, so it is joined into the SQL; the callers pass
  // literals.
  static std::int64_t rows(const char* table) {
    return store::conn()
        .query_one(std::string("SELECT count(*) n FROM ") + table)
        ->at("n")
        .get<std::int64_t>();
  }
  // Gives JSON null when the tenant has no row, so two snapshots can be compared even before a
  // profile exists.
  static Json profile() {
    return store::conn()
        .query_one("SELECT * FROM zatca_production_profiles WHERE tenant_id=1")
        .value_or(nullptr);
  }
  std::string token_;
};

// The readiness read creates profile rows for a valid session, so zero rows here show that the
// gate runs before that step.
TEST_F(ProductionRoutes, WithoutASessionNothingIsCreated) {
  const std::vector<Reply> replies = {get(kReadiness, ""), post({kSave, {{"city", "x"}}, ""}),
                                      post({kActivate, {}, ""})};
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status(), 401);
    EXPECT_EQ(error_of(r), "الرجاء تسجيل الدخول");
  }
  EXPECT_EQ(rows("zatca_production_profiles"), 0);
  EXPECT_EQ(rows("zatca_security_profiles"), 0);
  EXPECT_EQ(rows("audit"), 0);
}

// This GET also writes: starting from no rows, it leaves one production and one security profile
// for the tenant.
TEST_F(ProductionRoutes, ReadinessSendsTheWholeReportAndKeepsTheRows) {
  const Reply r = get(kReadiness, token_);
  ASSERT_EQ(r.status(), 200) << r.body();
  const Json report = reply_json(r);
  EXPECT_EQ(report["environment"], "production_readiness");
  EXPECT_EQ(report["checks"].size(), 18u);
  // The tenant code planted in SetUp, TV-000001, becomes the middle part of the common name.
  EXPECT_EQ(report["preparationProfile"]["commonName"], "TAVEK-TV-000001-PROD");
  EXPECT_EQ(rows("zatca_production_profiles"), 1);
  EXPECT_EQ(rows("zatca_security_profiles"), 1);
}

TEST_F(ProductionRoutes, SaveCommitsAndRefusesABodyThatIsNoObject) {
  // All three are valid JSON, so the refusal is about the kind of value, an array, a string or a
  // number, and not about broken syntax.
  for (const char* raw : {"[1]", "\"text\"", "7"}) {
    const Reply r = post_raw({kSave, {}, token_}, raw);
    EXPECT_EQ(r.status(), 400) << raw;
    EXPECT_EQ(error_of(r), "صيغة JSON غير صحيحة");
  }
  EXPECT_EQ(rows("zatca_production_profiles"), 0);
  EXPECT_EQ(rows("audit"), 0);

  // The city carries a space on each side and comes back trimmed; the unknown key does not make
  // the save fail.
  const Reply saved = post({kSave, {{"city", " جدة "}, {"unknown", 1}}, token_});
  ASSERT_EQ(saved.status(), 200) << saved.body();
  const Json reply = reply_json(saved);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["changed"], true);
  EXPECT_EQ(reply["profile"]["city"], "جدة");
  // Read back from the table, which shows that the save was committed and not only echoed in the
  // reply.
  EXPECT_EQ(profile()["city"], "جدة");
  // The whole audit list is compared, so this also proves that the three refused bodies above
  // added no entry.
  EXPECT_EQ(audit_rows(),
            (std::vector<std::string>{
                "tenant zatca_production_preparation_save 1 تم حفظ بيانات تجهيز Production المنفصلة "
                "وإبطال CSR/النسخة التحضيرية السابقة بسبب تغيير الهوية"}));
}

TEST_F(ProductionRoutes, ActivationIsRefusedInEveryState) {
  // The empty string stands for a tenant with no profile row yet; the other three are states
  // written to the row before the request.
  for (const char* state : {"", "hard_locked", "prepared_local", "activation_candidate"}) {
    SCOPED_TRACE(state);
    if (*state != '\0') {
      store::Connection c = store::conn();
      // The first planted state inserts the row; later rounds find it, skip the insert and only
      // change its state.
      c.execute("INSERT OR IGNORE INTO zatca_production_profiles(tenant_id) VALUES(1)");
      c.execute(
          "UPDATE zatca_production_profiles SET activation_state=?,activation_dry_run_at=? WHERE tenant_id=1",
          Json::array({state, "2026-03-02T09:00:00"}));
      // The change is committed before the request, so that the route can see it through its own
      // connection.
      c.commit();
    }
    // Taken after the state is planted, so a later difference could come only from the request. In
    // the first round both snapshots are null.
    const Json before = profile();
    const Reply r = post({kActivate, {{"confirm", true}}, token_});
    EXPECT_EQ(r.status(), 403);
    EXPECT_EQ(r.body(), json::spaced(Json{{"error", kHardLock}}));
    EXPECT_EQ(profile(), before);
    EXPECT_EQ(rows("audit"), 0);
  }
}

// A trailing slash is enough to miss the route. The token is valid, so the answer is a 404 and not
// the 401 of the session gate.
TEST_F(ProductionRoutes, NearPathsGetTheJson404) {
  const Reply g = get(std::string(kReadiness) + "/", token_);
  EXPECT_EQ(g.status(), 404);
  EXPECT_EQ(error_of(g), "API غير موجود");
  for (const std::string& path : {std::string(kSave) + "/", std::string(kActivate) + "/"}) {
    const Reply r = post({path, Json::object(), token_});
    EXPECT_EQ(r.status(), 404) << path;
    EXPECT_EQ(error_of(r), "API غير موجود");
  }
  EXPECT_EQ(rows("zatca_production_profiles"), 0);
}

constexpr const char* kPreparation = "/api/client/zatca/production-preparation";
constexpr const char* kBackup = "/api/client/zatca/production-preparation/backup";
constexpr const char* kGenerate = "/api/client/zatca/production-preparation/generate-csr";
constexpr const char* kDryRun = "/api/client/zatca/production/dry-run";

// The generation request carries a true confirmation, so the missing session is the only thing
// left to refuse.
TEST_F(ProductionRoutes, PreparationRoutesNeedASession) {
  const std::vector<Reply> replies = {get(kPreparation, ""), post({kBackup, {}, ""}),
                                      post({kGenerate, {{"confirmedRealData", true}}, ""}),
                                      post({kDryRun, {}, ""})};
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status(), 401);
    EXPECT_EQ(error_of(r), "الرجاء تسجيل الدخول");
  }
  EXPECT_EQ(rows("zatca_production_profiles"), 0);
  EXPECT_EQ(rows("server_backups"), 0);
  EXPECT_EQ(rows("audit"), 0);
}

TEST_F(ProductionRoutes, PreparationCarriesTheSameReportAsTheReadinessRoute) {
  const Reply readiness = get(kReadiness, token_);
  const Reply preparation = get(kPreparation, token_);
  ASSERT_EQ(preparation.status(), 200) << preparation.body();
  const Json reply = reply_json(preparation);
  std::vector<std::string> keys;
  // The keys are collected in the order of the reply, so the comparison below fixes their order as
  // well as their names.
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"profile", "readiness", "identityStatus", "workflow",
                                            "csrSummary", "networkAllowed", "build"}));
  // Comparing serialised text is stricter than comparing values: the nested report must match the
  // readiness body byte for byte, key order included.
  EXPECT_EQ(json::spaced(reply["readiness"]), readiness.body());
  EXPECT_EQ(reply["profile"], reply["readiness"]["preparationProfile"]);
  EXPECT_EQ(reply["workflow"]["steps"].size(), 6u);
  // No identity data was saved for this tenant, so the status is incomplete.
  EXPECT_EQ(reply["identityStatus"]["complete"], false);
  EXPECT_EQ(reply["networkAllowed"], false);
}

TEST_F(ProductionRoutes, BackupAndRefusedActionsThroughTheFrame) {
  const Reply backup = post({kBackup, {}, token_});
  ASSERT_EQ(backup.status(), 200) << backup.body();
  // The database starts without backups, so the first one gets id 1.
  EXPECT_EQ(reply_json(backup)["backupId"], 1);
  EXPECT_EQ(rows("server_backups"), 1);

  // A refused generation writes nothing, whatever the confirmation's empty form.
  for (const Json& body :
       {Json::object(), Json{{"confirmedRealData", nullptr}}, Json{{"confirmedRealData", false}},
        Json{{"confirmedRealData", 0}}, Json{{"confirmedRealData", ""}},
        Json{{"confirmedRealData", Json::array()}}, Json{{"confirmedRealData", Json::object()}}}) {
    const Reply r = post({kGenerate, body, token_});
    EXPECT_EQ(r.status(), 400) << body.dump();
    EXPECT_EQ(error_of(r), "يجب تأكيد أن بيانات Production حقيقية وتمت مراجعتها قبل توليد CSR");
  }
  // Both counts still hold only what the successful backup wrote; the seven refused generations
  // added neither a backup nor an audit entry.
  EXPECT_EQ(rows("server_backups"), 1);
  EXPECT_EQ(rows("audit"), 1);

  // The dry run's refusal record outlives its 400.
  const Reply dry = post({kDryRun, {}, token_});
  EXPECT_EQ(dry.status(), 400);
  EXPECT_TRUE(error_of(dry).starts_with("لا يمكن تشغيل محاكاة التفعيل بعد: ")) << error_of(dry);
  // The refusal is stored on the profile although the reply is an error, so an error status must
  // not roll this write back.
  EXPECT_EQ(profile()["last_operation"], "فشلت محاكاة تفعيل Production المحلية");
  // The profile keeps only the reasons; the reply puts the fixed opening words in front of them,
  // and joining the two must give the exact error text.
  EXPECT_EQ("لا يمكن تشغيل محاكاة التفعيل بعد: " + profile()["last_error"].get<std::string>(), error_of(dry));
  EXPECT_EQ(store::conn()
                .query("SELECT id FROM audit WHERE action='zatca_production_activation_dry_run_failed'")
                .size(),
            1u);
}

}  // namespace
}  // namespace tavek::http
