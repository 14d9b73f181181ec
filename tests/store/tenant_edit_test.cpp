/*
 * Runs edit_tenant and finish_tenant_edit together against a real database holding two tenants,
 * and checks the stored row, the reply, the audit rows, the client sessions and the login guards.
 * Each test goes through edit(), which does the update in a locked section and the follow-up steps
 * after it, and then reads the outcome back over the fixture's own connection. Sessions and guards
 * live outside the database, so the fixture empties them around each test. Whatever a test plants
 * through db() has to be committed before edit() runs, because the edit works on a separate
 * connection.
 */
#include "server/store/tenant_edit.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/refusal.h"
#include "server/config.h"
#include "server/security/secrets.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "server/security/throttle.h"
#include "server/store/audit.h"
#include "tenant_data_world.h"
#include "tests/support/locked_run.h"

namespace tavek::store {
namespace {

// Refusal texts are compared whole with the error in the reply, so a change of wording in the
// store must be repeated here.
constexpr const char* kBadPhone = "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx";
constexpr const char* kBadCode = "رمز دخول المؤسسة يجب أن يكون من 6 إلى 64 خانة";
// Audit rows take the form audits() builds: the action, one space, the detail. When the code
// changes too, the tests append the extra words to this text.
constexpr const char* kUpdated = "tenant_update تم تحديث بيانات المؤسسة TV-000001";
// Expected only after a new code has been verified; the test with a failed verification finds the
// update row without this one.
constexpr const char* kReset =
    "tenant_access_reset تم تعيين رمز دخول جديد للمؤسسة والتحقق منه من اتصال قاعدة بيانات مستقل وإلغاء حظر "
    "المحاولات السابقة";

class TenantEdit : public testing::TenantDataWorld {
 protected:
  // The base set-up comes first because it installs the configuration copied here and opens the
  // database updated below.
  void SetUp() override {
    TenantDataWorld::SetUp();
    server::ServerConfig c = server::config();
    // Fewer iterations make each hash cheaper. The hash of secret1 planted below is made with the
    // same count.
    c.PBKDF2_ITERATIONS = 1000;
    server::install_config(std::move(c));
    security::session_stores().client_sessions.clear();
    security::login_guards().clear();
    // Tenant 1 gets the code secret1 and values with stray blanks: some around the entity type,
    // and three in a row inside the activity. Tenant 2 keeps its empty phone, which the refusal
    // test relies on.
    db().execute(
        "UPDATE tenants SET access_code=?, cr_number='1010', entity_type=' شركة ', activity='صيانة   مكيفات' "
        "WHERE id=1",
        Json::array({security::hash_secret("secret1", 1000)}));
    db().commit();
  }
  // Closing the temporary database does not touch sessions and guards, so without these clears
  // they would leak into later tests of the same process.
  void TearDown() override {
    security::session_stores().client_sessions.clear();
    security::login_guards().clear();
    TenantDataWorld::TearDown();
  }

  // The edit as its route runs it: the update in a locked section, the steps after it once released.
  static tavek::testing::Outcome edit(std::int64_t id, const Json& body) {
    // Carries the result out of the locked step. It stays empty when edit_tenant refuses, so it
    // may be dereferenced only after the check of out.refused.
    std::optional<::tavek::store::TenantEdit> edited;
    tavek::testing::Outcome out = tavek::testing::run_locked([&](LockedConnection& c) {
      edited = edit_tenant(c, id, body);
      return Json();
    });
    if (out.refused) return out;
    // The update is already committed at this point. A refusal from here on is reported to the
    // test but undoes nothing in the database.
    const std::optional<tavek::testing::Refused> refused =
        tavek::testing::refusal_of([&] { out.body = finish_tenant_edit(id, std::move(*edited)); });
    if (refused) return {refused->kind, refused->body()};
    return out;
  }
  // The id must belong to an existing tenant, since the result of the query is dereferenced
  // unchecked.
  Row tenant(std::int64_t id = 1) {
    return *db().query_one("SELECT * FROM tenants WHERE id=?", Json::array({id}));
  }
  // Takes the rows of both tenants in id order, so comparing with a full vector checks their order
  // and also that no further row was written.
  std::vector<std::string> audits() {
    std::vector<std::string> out;
    for (const Row& r : db().query("SELECT action, detail FROM audit ORDER BY id"))
      out.push_back(r.at("action").get<std::string>() + " " + r.at("detail").get<std::string>());
    return out;
  }
  // Puts a session straight into the store without a login and returns the key that the tests
  // later look up with contains().
  static std::string client_session(std::int64_t tenant) {
    return security::new_session(security::session_stores().client_sessions, tenant,
                                 security::CLIENT_SESSION_HOURS, security::CLIENT_IDLE_MINUTES);
  }
  static std::set<std::string> guard_keys() {
    std::set<std::string> keys;
    for (const auto& [key, record] : security::login_guards()) keys.insert(key);
    return keys;
  }
};

// Fields missing from the body fall back to the stored ones, yet the row is still written and
// audited: the entity type loses its outer blanks and the three blanks in the activity become one.
// With no code sent, the reply says unchanged and verified, and the session goes on.
TEST_F(TenantEdit, EmptyBodyRewritesTheRowWithItsOwnNormalizedValues) {
  const std::string session = client_session(1);
  const tavek::testing::Outcome r = edit(1, Json::object());
  ASSERT_EQ(r.refused, std::nullopt) << r.body;
  const Row row = tenant();
  EXPECT_EQ(row.at("name"), "مؤسسة الأولى");
  EXPECT_EQ(row.at("phone"), "0500000001");
  EXPECT_EQ(row.at("cr_number"), "1010");
  EXPECT_EQ(row.at("entity_type"), "شركة");
  EXPECT_EQ(row.at("activity"), "صيانة مكيفات");
  EXPECT_EQ(audits(), std::vector<std::string>({kUpdated}));
  EXPECT_EQ(r.body["tenant"], tenant_public(row));
  EXPECT_EQ(r.body["accessCodeChanged"], false);
  EXPECT_EQ(r.body["accessCodeVerified"], true);
  EXPECT_EQ(r.body["instanceId"], server::config().INSTANCE_ID);
  // Keeps the comparison above from passing on two empty strings.
  EXPECT_FALSE(server::config().INSTANCE_ID.empty());
  EXPECT_TRUE(security::session_stores().client_sessions.contains(session));
}

// Each case sends one field and checks one column. Blank and empty differ by field: a blank name
// keeps the stored one, while an empty registration clears it. The phone case sends the
// Arabic-Indic digits 0, 5 and 1 to 8, and 0512345678 is stored.
TEST_F(TenantEdit, FieldsFollowTheirRules) {
  // One-byte letters, so the cut from 200 to 180 comes out the same in bytes and in characters.
  const std::string long_name(200, 'n');
  const struct {
    const char* label;
    Json body;
    const char* column;
    Json stored;
  } cases[] = {
      {"blank name kept", {{"name", "   "}}, "name", "مؤسسة الأولى"},
      {"name cut to 180", {{"name", long_name}}, "name", std::string(180, 'n')},
      {"name trimmed", {{"name", "  جديدة  "}}, "name", "جديدة"},
      {"null name kept", {{"name", nullptr}}, "name", "مؤسسة الأولى"},
      {"null registration kept", {{"crNumber", nullptr}}, "cr_number", "1010"},
      {"empty registration clears", {{"crNumber", ""}}, "cr_number", ""},
      {"registration cut to 80", {{"crNumber", std::string(90, '7')}}, "cr_number", std::string(80, '7')},
      {"unknown entity type", {{"entityType", "نادي"}}, "entity_type", "أخرى"},
      {"null entity type", {{"entityType", nullptr}}, "entity_type", "مؤسسة"},
      {"activity blanks folded", {{"activity", " سباكة \t  وكهرباء "}}, "activity", "سباكة وكهرباء"},
      {"null activity", {{"activity", nullptr}}, "activity", ""},
      {"phone with Arabic digits",
       {{"phone", "\u0660\u0665\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668"}},
       "phone",
       "0512345678"},
  };
  for (const auto& c : cases) {
    const tavek::testing::Outcome r = edit(1, c.body);
    ASSERT_EQ(r.refused, std::nullopt) << c.label << " " << r.body;
    EXPECT_EQ(tenant().at(c.column), c.stored) << c.label;
    // Undo, so each case starts from the planted row.
    db().execute(
        "UPDATE tenants SET name='مؤسسة الأولى', phone='0500000001', cr_number='1010', entity_type='مؤسسة', "
        "activity='' WHERE id=1");
    db().commit();
  }
}

// Both rows are compared whole, so a partial write would show, such as the valid name sent along
// with the phone 0612345678.
TEST_F(TenantEdit, RefusalsWriteNothing) {
  const Row before1 = tenant(1);
  const Row before2 = tenant(2);
  // Codes of 5 and 65 characters lie just outside the limits of 6 and 64. The last case is nine
  // characters as sent, but only the five digits 12345 remain after folding and trimming, so the
  // length must be judged on the cleaned code.
  const struct {
    const char* label;
    std::int64_t id;
    // A missing phone falls back to the stored one, so tenant 2 is refused even when only its name
    // changes. An explicit null is refused although tenant 1 has a valid phone stored.
    Json body;
    RefusalKind refused;
    const char* error;
  } cases[] = {
      {"unknown tenant", 9, Json::object(), RefusalKind::NotFound, "المؤسسة غير موجودة"},
      {"invalid phone", 1, {{"phone", "0612345678"}, {"name", "x"}}, RefusalKind::Invalid, kBadPhone},
      {"short phone", 1, {{"phone", "05123"}}, RefusalKind::Invalid, kBadPhone},
      {"null phone", 1, {{"phone", nullptr}}, RefusalKind::Invalid, kBadPhone},
      {"stored phone empty, none sent", 2, {{"name", "جديدة"}}, RefusalKind::Invalid, kBadPhone},
      {"code of five", 1, {{"accessCode", "abcde"}}, RefusalKind::Invalid, kBadCode},
      {"code of 65", 1, {{"accessCode", std::string(65, 'a')}}, RefusalKind::Invalid, kBadCode},
      {"code short after folding and trimming",
       1,
       {{"accessCode", "  \u0661\u0662\u0663\u0664\u0665  "}},
       RefusalKind::Invalid,
       kBadCode},
  };
  for (const auto& c : cases) {
    const tavek::testing::Outcome r = edit(c.id, c.body);
    EXPECT_EQ(r.refused, c.refused) << c.label;
    EXPECT_EQ(r.body, Json({{"error", c.error}})) << c.label;
  }
  EXPECT_EQ(tenant(1), before1);
  EXPECT_EQ(tenant(2), before2);
  EXPECT_TRUE(audits().empty());

  // The stored empty phone is accepted once a valid one comes with the body.
  EXPECT_EQ(edit(2, {{"phone", "0599999999"}}).refused, std::nullopt);
}

TEST_F(TenantEdit, TheSameCodeAgainChangesNothing) {
  const std::string session = client_session(1);
  const Json hash = tenant().at("access_code");
  // Arabic-Indic digits are folded before the comparison.
  const tavek::testing::Outcome r = edit(1, {{"accessCode", " secret\u0661 "}});
  ASSERT_EQ(r.refused, std::nullopt) << r.body;
  EXPECT_EQ(r.body["accessCodeChanged"], false);
  EXPECT_EQ(r.body["accessCodeVerified"], true);
  EXPECT_EQ(tenant().at("access_code"), hash);
  EXPECT_EQ(audits(), std::vector<std::string>({kUpdated}));
  EXPECT_TRUE(security::session_stores().client_sessions.contains(session));
}

// Only guards whose key starts with client|TV-000001| are lifted, whatever their last part. The
// client-change and tech guards of the same tenant stay, as do the guard and the session of tenant
// 2.
TEST_F(TenantEdit, ANewCodeEndsTheTenantsSessionsAndLiftsItsLocks) {
  const std::string mine = client_session(1);
  const std::string theirs = client_session(2);
  auto& guards = security::login_guards();
  for (const char* key : {"client|TV-000001|local", "client|TV-000001|192.168.1.5", "client|TV-000002|local",
                          "client-change|TV-000001|local", "tech|TV-000001|local"})
    guards[key].failures.push_back(1.0);

  const tavek::testing::Outcome r = edit(1, {{"accessCode", "\u0664\u0665\u0666new-code"}});
  ASSERT_EQ(r.refused, std::nullopt) << r.body;
  EXPECT_EQ(r.body["accessCodeChanged"], true);
  EXPECT_EQ(r.body["accessCodeVerified"], true);
  EXPECT_EQ(r.body["tenant"]["hasAccessCode"], true);
  const Json hash = tenant().at("access_code");
  // The code is hashed in its folded form: the three leading Arabic-Indic digits are stored as
  // 456, so a login with plain digits matches.
  EXPECT_TRUE(security::verify_secret("456new-code", hash));
  EXPECT_FALSE(security::verify_secret("secret1", hash));
  EXPECT_EQ(audits(), std::vector<std::string>({std::string(kUpdated) + " وتغيير رمز الدخول", kReset}));
  EXPECT_FALSE(security::session_stores().client_sessions.contains(mine));
  EXPECT_TRUE(security::session_stores().client_sessions.contains(theirs));
  EXPECT_EQ(guard_keys(), std::set<std::string>({"client|TV-000002|local", "client-change|TV-000001|local",
                                                 "tech|TV-000001|local"}));
}

TEST_F(TenantEdit, AFailedVerificationKeepsTheCommittedUpdate) {
  // The trigger replaces the code as soon as the edit writes it, so the committed row cannot match
  // brand-new and the check after the commit fails.
  db().execute(
      "CREATE TRIGGER spoil AFTER UPDATE OF access_code ON tenants BEGIN "
      "UPDATE tenants SET access_code='spoiled' WHERE id=NEW.id; END");
  db().commit();
  const std::string session = client_session(1);
  security::login_guards()["client|TV-000001|local"].failures.push_back(1.0);

  const tavek::testing::Outcome r = edit(1, {{"accessCode", "brand-new"}, {"name", "اسم جديد"}});
  EXPECT_EQ(r.refused, RefusalKind::Failed);
  EXPECT_EQ(r.body, Json({{"error",
                           "تم رفض الحفظ لأن الخادم لم يتمكن من التحقق من رمز الدخول بعد تثبيته في قاعدة "
                           "البيانات. لم يتم اعتبار العملية ناجحة."}}));
  // The new name stays although the reply is a refusal, because the check runs after the commit.
  EXPECT_EQ(tenant().at("name"), "اسم جديد");
  EXPECT_EQ(tenant().at("access_code"), "spoiled");
  EXPECT_EQ(audits(), std::vector<std::string>({std::string(kUpdated) + " وتغيير رمز الدخول"}));
  // Ending sessions and lifting guards depend on a passed verification, so here both are left as
  // they were.
  EXPECT_TRUE(security::session_stores().client_sessions.contains(session));
  EXPECT_EQ(guard_keys(), std::set<std::string>({"client|TV-000001|local"}));
}

}  // namespace
}  // namespace tavek::store
