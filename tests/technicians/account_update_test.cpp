#include "server/technicians/account_update.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/refusal.h"
#include "server/config.h"
#include "server/security/secrets.h"
#include "server/security/sessions.h"
#include "server/technicians/tech_sessions.h"
#include "tech_world.h"
#include "tests/support/locked_run.h"

namespace tavek::technicians {
namespace {

using tavek::testing::Outcome;

constexpr const char* kTooShort = "كلمة مرور الفني الجديدة يجب ألا تقل عن 8 خانات";
constexpr const char* kNoLetter = "كلمة مرور الفني يجب أن تحتوي على حرف واحد على الأقل";
constexpr const char* kNoDigit = "كلمة مرور الفني يجب أن تحتوي على رقم واحد على الأقل";
constexpr const char* kNoPassword = "أنشئ كلمة مرور للفني أولًا ثم احفظ الحساب";
// Six Arabic letters and two Arabic-Indic digits.
constexpr const char* kArabicCode = "كلمةسر\u0661\u0662";

class AccountUpdate : public testing::TechWorld {
 protected:
  void SetUp() override {
    TechWorld::SetUp();
    server::ServerConfig c = server::config();
    c.PBKDF2_ITERATIONS = 1000;
    server::install_config(std::move(c));
    security::session_stores().tech_sessions.clear();
    Json data = store::empty_data("مؤسسة الأولى", "0500000001");
    data["techs"] = Json::array({{{"id", "t1"}, {"name", "سالم"}, {"status", "active"}},
                                 {{"id", "t2"}, {"name", "خالد"}, {"status", "active"}}});
    store_doc(1, data);
    Json other = store::empty_data("مؤسسة الثانية", "");
    other["techs"] = Json::array({{{"id", "t1"}, {"name", "ماجد"}, {"status", "active"}}});
    store_doc(2, other);
  }
  void TearDown() override {
    security::session_stores().tech_sessions.clear();
    TechWorld::TearDown();
  }

  // The update as its route runs it.
  static Outcome update(const std::string& tech, const Json& body, std::int64_t tenant = 1) {
    return tavek::testing::run_locked(
        [&](store::LockedConnection& c) { return update_tech_account(c, tenant, tech, body); });
  }
  std::optional<store::Row> account(const std::string& tech, std::int64_t tenant = 1) {
    return db().query_one("SELECT * FROM technician_accounts WHERE tenant_id=? AND tech_id=?",
                          Json::array({tenant, tech}));
  }
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    for (const store::Row& r : db().query("SELECT action, detail FROM audit ORDER BY id"))
      out.push_back(r.at("action").get<std::string>() + " " + r.at("detail").get<std::string>());
    return out;
  }
  static bool has_memory_session(const std::string& token) {
    return security::session_stores().tech_sessions.contains(token);
  }
  static std::optional<technicians::TechSession> session_of(const std::string& token) {
    security::RequestView view;
    view.header = [token](std::string_view name) {
      return name == "Authorization" ? "Bearer " + token : std::string();
    };
    view.peer_host = "127.0.0.1";
    return technicians::tech_session(view);
  }
};

TEST_F(AccountUpdate, RefusalsWriteNothing) {
  const struct {
    const char* label;
    std::int64_t tenant;
    const char* tech;
    Json body;
    RefusalKind refused;
    const char* error;
  } cases[] = {
      {"unknown tenant",
       9,
       "t1",
       {{"enabled", true}, {"accessCode", "abcd1234"}},
       RefusalKind::NotFound,
       "المؤسسة غير موجودة"},
      {"unknown technician, bad password",
       1,
       "t9",
       {{"enabled", true}, {"accessCode", "abc"}},
       RefusalKind::NotFound,
       "الفني غير موجود"},
      {"technician of another tenant",
       2,
       "t2",
       {{"accessCode", "abcd1234"}},
       RefusalKind::NotFound,
       "الفني غير موجود"},
      {"no account, no password, on", 1, "t1", {{"enabled", true}}, RefusalKind::Invalid, kNoPassword},
      {"no account, no password, off", 1, "t1", {{"enabled", false}}, RefusalKind::Invalid, kNoPassword},
      {"no account, null password",
       1,
       "t1",
       {{"enabled", true}, {"accessCode", nullptr}},
       RefusalKind::Invalid,
       kNoPassword},
      {"blank password",
       1,
       "t1",
       {{"enabled", true}, {"accessCode", "   "}},
       RefusalKind::Invalid,
       kNoPassword},
      {"too short", 1, "t1", {{"enabled", true}, {"accessCode", "abc"}}, RefusalKind::Invalid, kTooShort},
      {"short after trimming", 1, "t1", {{"accessCode", "  abc1234  "}}, RefusalKind::Invalid, kTooShort},
      {"letters only",
       1,
       "t1",
       {{"enabled", true}, {"accessCode", "abcdefgh"}},
       RefusalKind::Invalid,
       kNoDigit},
      {"digits only",
       1,
       "t1",
       {{"enabled", true}, {"accessCode", "12345678"}},
       RefusalKind::Invalid,
       kNoLetter},
      {"marks are not letters",
       1,
       "t1",
       {{"accessCode", "\u064E\u064E\u064E\u064E1234"}},
       RefusalKind::Invalid,
       kNoLetter},
      {"superscripts are not digits",
       1,
       "t1",
       {{"accessCode", "abcdefg\u00B2"}},
       RefusalKind::Invalid,
       kNoDigit},
  };
  for (const auto& c : cases) {
    const Outcome r = update(c.tech, c.body, c.tenant);
    EXPECT_EQ(r.refused, c.refused) << c.label;
    EXPECT_EQ(r.body, Json({{"error", c.error}})) << c.label;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM technician_accounts"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), 0);

  const Outcome arabic = update("t1", {{"enabled", true}, {"accessCode", kArabicCode}});
  EXPECT_EQ(arabic.refused, std::nullopt) << arabic.body;
}

TEST_F(AccountUpdate, CreateThenSendTheSamePasswordAgain) {
  const Outcome created = update("t1", {{"enabled", true}, {"accessCode", "abcd1234"}});
  ASSERT_EQ(created.refused, std::nullopt) << created.body;
  const store::Row row = *account("t1");
  const std::string hash = row.at("access_code").get<std::string>();
  EXPECT_EQ(hash.rfind("pbkdf2_sha256$", 0), 0u);
  EXPECT_EQ(row.at("enabled"), 1);
  EXPECT_EQ(row.at("last_login"), "");
  EXPECT_EQ(row.at("updated_at"), testing::kNowIso);
  EXPECT_EQ(json::compact(created.body),
            json::compact(json::parse(R"({"account": {"tenant_id": 1, "enabled": true, "techId": "t1", )"
                                      R"("techNumber": "00001", "hasCode": true, "accessCode": "", )"
                                      R"("lastLogin": "", "updatedAt": "2025-06-10T14:05:09"}})")));
  EXPECT_EQ(audits(),
            std::vector<std::string>({"tech_account_update تفعيل حساب الفني سالم وتغيير كلمة المرور"}));

  // A live session of the technician, then the same password with Arabic-Indic digits.
  const std::string token = technicians::new_persistent_tech_session(1, "t1", hash);
  ASSERT_TRUE(has_memory_session(token));
  const Outcome same = update("t1", {{"enabled", true}, {"accessCode", "abcd\u0661\u0662\u0663\u0664"}});
  ASSERT_EQ(same.refused, std::nullopt) << same.body;
  EXPECT_EQ(account("t1")->at("access_code"), hash);
  EXPECT_TRUE(has_memory_session(token));
  EXPECT_EQ(audits().back(), "tech_account_update تفعيل حساب الفني سالم");
  EXPECT_TRUE(security::verify_secret("abcd1234", hash));
  EXPECT_TRUE(security::verify_secret("abcd\u0661\u0662\u0663\u0664", hash));
}

TEST_F(AccountUpdate, ArabicDigitsAreStoredFolded) {
  ASSERT_EQ(update("t1", {{"enabled", true}, {"accessCode", kArabicCode}}).refused, std::nullopt);
  const Json hash = account("t1")->at("access_code");
  EXPECT_TRUE(security::verify_secret("كلمةسر12", hash));
  EXPECT_TRUE(security::verify_secret("كلمةسر\u06F1\u06F2", hash));
  // The digits are folded before hashing: the stored hash matches the ASCII form as given.
  EXPECT_EQ(update("t1", {{"enabled", true}, {"accessCode", "كلمةسر12"}}).refused, std::nullopt);
  EXPECT_EQ(account("t1")->at("access_code"), hash);
}

TEST_F(AccountUpdate, SwitchOffAndChangeEndOnlyThatTechniciansSessions) {
  ASSERT_EQ(update("t1", {{"enabled", true}, {"accessCode", "abcd1234"}}).refused, std::nullopt);
  ASSERT_EQ(update("t2", {{"enabled", true}, {"accessCode", "wxyz9876"}}).refused, std::nullopt);
  ASSERT_EQ(update("t1", {{"enabled", true}, {"accessCode", "other111"}}, 2).refused, std::nullopt);
  db().execute(
      "UPDATE technician_accounts SET last_login='2025-06-09T08:00:00' WHERE tenant_id=1 AND tech_id='t1'");
  db().commit();
  const Json hash1 = account("t1")->at("access_code");
  const std::string t1 = technicians::new_persistent_tech_session(1, "t1", hash1.get<std::string>());
  const std::string t2 =
      technicians::new_persistent_tech_session(1, "t2", account("t2")->at("access_code").get<std::string>());
  const std::string other = technicians::new_persistent_tech_session(
      2, "t1", account("t1", 2)->at("access_code").get<std::string>());

  const Outcome off = update("t1", {{"enabled", false}});
  ASSERT_EQ(off.refused, std::nullopt) << off.body;
  EXPECT_EQ(off.body["account"]["enabled"], false);
  EXPECT_EQ(off.body["account"]["lastLogin"], "2025-06-09T08:00:00");
  EXPECT_EQ(account("t1")->at("access_code"), hash1);
  EXPECT_EQ(account("t1")->at("last_login"), "2025-06-09T08:00:00");
  EXPECT_EQ(audits().back(), "tech_account_update إيقاف حساب الفني سالم");
  EXPECT_FALSE(has_memory_session(t1));
  EXPECT_TRUE(has_memory_session(t2));
  EXPECT_TRUE(has_memory_session(other));
  // The stored row stays but no longer gives a session while the account is off.
  EXPECT_FALSE(session_of(t1).has_value());
  EXPECT_EQ(session_of(t2), (technicians::TechSession{1, "t2"}));

  // A new password drops the sessions and the old one no longer verifies.
  const std::string t2_again =
      technicians::new_persistent_tech_session(1, "t2", account("t2")->at("access_code").get<std::string>());
  ASSERT_EQ(update("t2", {{"enabled", true}, {"accessCode", "newpass77"}}).refused, std::nullopt);
  EXPECT_FALSE(has_memory_session(t2_again));
  EXPECT_FALSE(session_of(t2_again).has_value());
  EXPECT_TRUE(has_memory_session(other));
  const Json hash2 = account("t2")->at("access_code");
  EXPECT_FALSE(security::verify_secret("wxyz9876", hash2));
  EXPECT_TRUE(security::verify_secret("newpass77", hash2));
  EXPECT_EQ(audits().back(), "tech_account_update تفعيل حساب الفني خالد وتغيير كلمة المرور");

  // A password of 128 characters is taken whole; a longer one, whose first 128 characters are the
  // stored password, is refused and changes nothing.
  const std::string code128 = std::string(127, 'a') + "1";
  ASSERT_EQ(update("t2", {{"enabled", true}, {"accessCode", code128}}).refused, std::nullopt);
  const Json hash3 = account("t2")->at("access_code");
  EXPECT_TRUE(security::verify_secret(code128, hash3));
  const Outcome longer = update("t2", {{"enabled", true}, {"accessCode", code128 + "b"}});
  EXPECT_EQ(longer.refused, RefusalKind::Invalid);
  EXPECT_EQ(longer.body, Json({{"error", "كلمة مرور الفني الجديدة يجب ألا تزيد على 128 خانة"}}));
  EXPECT_EQ(account("t2")->at("access_code"), hash3);
}

TEST_F(AccountUpdate, AFailedAuditLeavesNoAccount) {
  db().execute(
      "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit BEGIN SELECT RAISE(ABORT,'audit refused'); END");
  db().commit();
  EXPECT_ANY_THROW(update("t1", {{"enabled", true}, {"accessCode", "abcd1234"}}));
  EXPECT_FALSE(account("t1").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), 0);
}

}  // namespace
}  // namespace tavek::technicians
