// The production preparation routes on requests built in memory: the gate before anything else, the
// save in the action frame, the fixed refusal of the activation and the JSON 404 of near paths.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "platform/local_secret.h"
#include "server/einvoice/toolchain_settings.h"
#include "tests/http/account_world.h"

namespace tavek::http {
namespace {

using testing::AccountWorld;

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
  static Reply get(const std::string& path, const std::string& token) {
    std::vector<Header> headers = {{"Host", "localhost"}};
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    return run(make("GET", path, headers));
  }
  static std::int64_t rows(const char* table) {
    return store::conn()
        .query_one(std::string("SELECT count(*) n FROM ") + table)
        ->at("n")
        .get<std::int64_t>();
  }
  static Json profile() {
    return store::conn()
        .query_one("SELECT * FROM zatca_production_profiles WHERE tenant_id=1")
        .value_or(nullptr);
  }
  std::string token_;
};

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

TEST_F(ProductionRoutes, ReadinessSendsTheWholeReportAndKeepsTheRows) {
  const Reply r = get(kReadiness, token_);
  ASSERT_EQ(r.status(), 200) << r.body();
  const Json report = reply_json(r);
  EXPECT_EQ(report["environment"], "production_readiness");
  EXPECT_EQ(report["checks"].size(), 18u);
  EXPECT_EQ(report["preparationProfile"]["commonName"], "TAVEK-TV-000001-PROD");
  EXPECT_EQ(rows("zatca_production_profiles"), 1);
  EXPECT_EQ(rows("zatca_security_profiles"), 1);
}

TEST_F(ProductionRoutes, SaveCommitsAndRefusesABodyThatIsNoObject) {
  for (const char* raw : {"[1]", "\"text\"", "7"}) {
    const Reply r = post_raw({kSave, {}, token_}, raw);
    EXPECT_EQ(r.status(), 400) << raw;
    EXPECT_EQ(error_of(r), "صيغة JSON غير صحيحة");
  }
  EXPECT_EQ(rows("zatca_production_profiles"), 0);
  EXPECT_EQ(rows("audit"), 0);

  const Reply saved = post({kSave, {{"city", " جدة "}, {"unknown", 1}}, token_});
  ASSERT_EQ(saved.status(), 200) << saved.body();
  const Json reply = reply_json(saved);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["changed"], true);
  EXPECT_EQ(reply["profile"]["city"], "جدة");
  EXPECT_EQ(profile()["city"], "جدة");
  EXPECT_EQ(audit_rows(),
            (std::vector<std::string>{
                "tenant zatca_production_preparation_save 1 تم حفظ بيانات تجهيز Production المنفصلة "
                "وإبطال CSR/النسخة التحضيرية السابقة بسبب تغيير الهوية"}));
}

TEST_F(ProductionRoutes, ActivationIsRefusedInEveryState) {
  for (const char* state : {"", "hard_locked", "prepared_local", "activation_candidate"}) {
    SCOPED_TRACE(state);
    if (*state != '\0') {
      store::Connection c = store::conn();
      c.execute("INSERT OR IGNORE INTO zatca_production_profiles(tenant_id) VALUES(1)");
      c.execute(
          "UPDATE zatca_production_profiles SET activation_state=?,activation_dry_run_at=? WHERE tenant_id=1",
          Json::array({state, "2026-03-02T09:00:00"}));
      c.commit();
    }
    const Json before = profile();
    const Reply r = post({kActivate, {{"confirm", true}}, token_});
    EXPECT_EQ(r.status(), 403);
    EXPECT_EQ(r.body(), json::spaced(Json{{"error", kHardLock}}));
    EXPECT_EQ(profile(), before);
    EXPECT_EQ(rows("audit"), 0);
  }
}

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

}  // namespace
}  // namespace tavek::http
