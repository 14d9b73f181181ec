// The technician's sign-in and sign-out and the institution's data-save beacon, run through the
// whole handler with a planted institution, technicians, accounts hashed cheaply and a fixed clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "server/dates.h"
#include "server/http/routes/accounts.h"
#include "server/network/network_settings.h"
#include "server/security/install_key.h"
#include "server/security/sessions.h"
#include "server/security/throttle.h"
#include "server/store/tenant_data.h"
#include "server/technicians/sign_in.h"
#include "server/technicians/tech_sessions.h"
#include "tests/http/account_world.h"

namespace tavek::http {
namespace {

using testing::AccountWorld;

constexpr const char* kMissing =
    R"({"error": "أدخل معرف المؤسسة ورقم الفني من 00001 إلى 10000 وكلمة المرور"})";
constexpr const char* kWrong =
    R"({"error": "معرف المؤسسة أو رقم الفني أو كلمة المرور غير صحيحة، أو حساب الفني غير نشط"})";
constexpr const char* kRemoteOff = R"({"error": "دخول الفني عن بُعد غير مفعل لهذه المؤسسة"})";
constexpr const char* kInvalidSession = R"({"error": "جلسة غير صالحة"})";
const std::string kLong = std::string(120, 'k') + "long-128";  // 128 characters

class TechSignIn : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    configure({{"TAVEK_SECURITY_KEY", "tech-sign-in-test"}});
    security::reset_security_key_cache();
    server::reset_run_time_state();
    plant_tenant(1, "TV-000001", "code-1111");
    plant_tenant(2, "TV-000002", "code-2222");
    plant_technicians(1);
  }
  void TearDown() override {
    technicians::set_between_tech_sign_in_sections(nullptr);
    security::reset_security_key_cache();
    AccountWorld::TearDown();
  }

  static Reply tech_login(const Json& body, const std::string& peer = "127.0.0.1") {
    return post({"/api/tech/login", body, "", peer});
  }
  static Json salem(const std::string& password = "pass-42") {
    return {{"subscriber_id", "TV-000001"}, {"technician_id", "00042"}, {"password", password}};
  }
  static std::string signed_in(const std::string& password = "pass-42") {
    Reply r = tech_login(salem(password));
    EXPECT_EQ(r.status(), 200) << r.body();
    return reply_json(r).value("token", std::string());
  }
  static Reply tech_logout(const std::string& token) {
    return post({"/api/tech/logout", Json::object(), token});
  }

  static std::optional<technicians::TechSession> session_of(const std::string& token) {
    security::RequestView view;
    view.header = [token](std::string_view name) {
      return name == "Authorization" ? "Bearer " + token : std::string();
    };
    return technicians::tech_session(view);
  }
  static bool in_memory(const std::string& token) {
    std::lock_guard<std::recursive_mutex> g(server::lock());
    return security::session_stores().tech_sessions.count(token) > 0;
  }
  static void exec(const std::string& sql, const Json& args = Json::array()) {
    store::Connection c = store::conn();
    c.execute(sql, args);
    c.commit();
  }
  static std::int64_t rows(const std::string& sql, const Json& args = Json::array()) {
    return store::conn().query_one(sql, args)->begin()->get<std::int64_t>();
  }
  static std::string account_code(const std::string& tech) {
    return store::conn()
        .query_one("SELECT access_code FROM technician_accounts WHERE tenant_id=1 AND tech_id=?",
                   Json::array({tech}))
        ->at("access_code")
        .get<std::string>();
  }
  static std::size_t failures(const std::string& key) {
    std::lock_guard<std::recursive_mutex> g(server::lock());
    const auto& all = security::login_guards();
    const auto it = all.find(key);
    return it == all.end() ? 0 : it->second.failures.size();
  }

  // Tenant 1's technicians: 101 (00042) active, t2 paused, t3 without status, t4 without account, t5
  // with a disabled account, t6 with a password of 128 characters. Nobody has number 00099.
  static void plant_technicians(std::int64_t tenant, Json extra_assets = Json::array()) {
    Json data = store::empty_data("شركة الاختبار");
    data["company"]["city"] = "جدة";
    data["techs"] = Json::array({
        {{"id", 101}, {"techNumber", "00042"}, {"name", "سالم"}, {"status", "active"}},
        {{"id", "t2"}, {"techNumber", "00007"}, {"name", "ماجد"}, {"status", "paused"}},
        {{"id", "t3"}, {"techNumber", "00008"}, {"name", "فهد"}},
        {{"id", "t4"}, {"techNumber", "00009"}, {"name", "علي"}, {"status", "active"}},
        {{"id", "t5"}, {"techNumber", "00010"}, {"name", "خالد"}, {"status", "active"}},
        {{"id", "t6"}, {"techNumber", "00011"}, {"name", "نواف"}, {"status", "active"}},
    });
    data["assets"] = std::move(extra_assets);
    store::Connection c = store::conn();
    store::persist_normalized_data(c, tenant, data);
    for (const auto& [tech, code, enabled] :
         std::vector<std::tuple<std::string, std::string, int>>{{"101", "pass-42", 1},
                                                                {"t2", "pass-7", 1},
                                                                {"t3", "pass-8", 1},
                                                                {"t5", "pass-10", 0},
                                                                {"t6", kLong, 1}}) {
      c.execute(
          "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) "
          "VALUES(?,?,?,?,?)",
          Json::array({tenant, tech, cheap_hash(code), enabled, "2026-01-01T08:00:00"}));
    }
    c.commit();
  }
};

TEST_F(TechSignIn, InputsAreNormalisedBeforeAnythingIsLookedAt) {
  const Json right_code =
      Json{{"subscriber_id", "TV-000001"}, {"technician_id", "00042"}, {"technician_code", "pass-42"}};
  auto with = [](Json body, const char* name, Json value) {
    body[name] = std::move(value);
    return body;
  };
  struct {
    const char* name;
    Json body;
    int status;
    const char* reply;  // exact body, or "" for a sign-in
  } cases[] = {
      {"number 42", with(salem(), "technician_id", 42), 200, ""},
      {"text 42", with(salem(), "technician_id", "42"), 200, ""},
      {"text 00042 with blanks", with(salem(), "technician_id", " 00042 "), 200, ""},
      {"number 0", with(salem(), "technician_id", 0), 400, kMissing},
      {"number 10001", with(salem(), "technician_id", 10001), 400, kMissing},
      {"letters", with(salem(), "technician_id", "abc"), 400, kMissing},
      {"code in lower case", with(salem(), "subscriber_id", "tv-000001"), 200, ""},
      {"code in Arabic-Indic digits", with(salem(), "subscriber_id", "TV-٠٠٠٠٠١"), 200, ""},
      {"bare number as code", with(salem(), "subscriber_id", 1), 200, ""},
      {"no code", with(salem(), "subscriber_id", nullptr), 400, kMissing},
      {"empty password beside a right technician_code", with(right_code, "password", ""), 400, kMissing},
      {"null password beside a right technician_code", with(right_code, "password", nullptr), 400, kMissing},
      {"technician_code without password", right_code, 200, ""},
      {"password of blanks", salem("   "), 400, kMissing},
      {"password with blanks around it", salem("  pass-42 "), 200, ""},
      {"password of 128 characters",
       Json{{"subscriber_id", "TV-000001"}, {"technician_id", "11"}, {"password", kLong}}, 200, ""},
      {"longer password whose first 128 characters are the password",
       Json{{"subscriber_id", "TV-000001"}, {"technician_id", "11"}, {"password", kLong + "tail"}}, 401,
       kWrong},
      {"password one short of 128",
       Json{{"subscriber_id", "TV-000001"}, {"technician_id", "11"}, {"password", kLong.substr(0, 127)}}, 401,
       kWrong},
  };
  for (const auto& c : cases) {
    Reply r = tech_login(c.body);
    EXPECT_EQ(r.status(), c.status) << c.name << ": " << r.body();
    if (*c.reply != '\0') {
      EXPECT_EQ(r.body(), c.reply) << c.name;
    } else if (r.status() == 200) {
      EXPECT_EQ(reply_json(r)["technician"]["techNumber"].get<std::string>().size(), 5u) << c.name;
    }
  }
  // The 400s counted nothing; the one wrong password did.
  EXPECT_EQ(guards(), 1u);
}

TEST_F(TechSignIn, EveryFailureAnswersTheSameAndIsCounted) {
  struct {
    const char* name;
    std::string code, number, password;
    bool audited;  // a login_failed row under tenant 1
  } cases[] = {
      {"unknown code", "TV-000077", "00042", "pass-42", false},
      {"wrong password", "TV-000001", "00042", "pass-43", true},
      {"number not in the document", "TV-000001", "00099", "pass-42", true},
      {"no account", "TV-000001", "00009", "pass-42", true},
      {"account disabled", "TV-000001", "00010", "pass-10", true},
      {"status missing", "TV-000001", "00008", "pass-8", true},
      {"status not active", "TV-000001", "00007", "pass-7", true},
      {"another tenant's code", "TV-000002", "00042", "pass-42", false},
  };
  for (const auto& c : cases) {
    const std::size_t before = audit_rows().size();
    Reply r = tech_login({{"subscriber_id", c.code}, {"technician_id", c.number}, {"password", c.password}});
    EXPECT_EQ(r.status(), 401) << c.name;
    EXPECT_EQ(r.body(), kWrong) << c.name;
    EXPECT_EQ(failures("technician|" + c.code + ":" + c.number + "|127.0.0.1"), 1u) << c.name;
    const auto after = audit_rows();
    if (c.audited) {
      ASSERT_EQ(after.size(), before + 1) << c.name;
      EXPECT_EQ(after.back(),
                "security login_failed 1 محاولة دخول غير ناجحة لبوابة الفني — رقم الفني " + c.number)
          << c.name;
    } else {
      // Tenant 2 exists, so its row is written there; the unknown code writes none.
      EXPECT_EQ(after.size(), before + (c.code == "TV-000002" ? 1 : 0)) << c.name;
    }
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_sessions"), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_accounts WHERE last_login<>''"), 0);
}

TEST_F(TechSignIn, FailuresLockTheKeyAndASuccessClearsIt) {
  clock::FixedClock fixed(1'800'000'000);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tech_login(salem("wrong")).body(), kWrong);
  Reply locked = tech_login(salem("wrong"));
  EXPECT_EQ(locked.status(), 429);
  EXPECT_EQ(locked.body(), R"({"error": "تم إيقاف المحاولات مؤقتًا لمدة 10 دقائق", "retryAfter": 600})");
  fixed.advance(100);
  Reply wait = tech_login(salem());
  EXPECT_EQ(wait.status(), 429);
  EXPECT_EQ(wait.body(), R"({"error": "محاولات دخول كثيرة. حاول بعد 500 ثانية", "retryAfter": 500})");
  EXPECT_EQ(audit_rows().size(), 5u);  // the waiting try wrote nothing
  // Another technician of the same institution has a key of its own.
  EXPECT_EQ(
      tech_login({{"subscriber_id", "TV-000001"}, {"technician_id", "11"}, {"password", kLong}}).status(),
      200);
  fixed.advance(500);
  EXPECT_EQ(tech_login(salem("wrong")).status(), 401);
  EXPECT_EQ(tech_login(salem()).status(), 200);
  EXPECT_EQ(guards(), 0u);
}

TEST_F(TechSignIn, RemoteSignInNeedsTheInstitutionsOwnMobileAccess) {
  const std::string phone = "192.168.1.50";
  // Nobody has mobile access on: the allow-list refuses before the route.
  EXPECT_EQ(tech_login(salem(), phone).body(), R"({"error": "هذا المسار متاح فقط على كمبيوتر المؤسسة"})");
  network::set_mobile_access(2, true);
  EXPECT_EQ(tech_login(salem("wrong"), phone).body(), kRemoteOff);
  Reply refused = tech_login(salem(), phone);
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(), kRemoteOff);
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_EQ(guards(), 0u);
  EXPECT_EQ(tech_login(salem()).status(), 200);
  network::set_mobile_access(1, true);
  EXPECT_EQ(tech_login(salem(), phone).status(), 200);
}

TEST_F(TechSignIn, SuccessOpensOneSessionAndAnswersWhatThePhoneNeeds) {
  clock::FixedClock fixed(1'800'000'000);
  const std::string today = server::now_iso().substr(0, 10);
  {
    // A plan of technician 101 that falls due today.
    store::Connection c = store::conn();
    store::TenantDocument doc = store::load_normalized_data(c, 1);
    doc.data["assets"] = Json::array(
        {{{"id", "a1"},
          {"code", "AST-1"},
          {"maintenancePlans", Json::array({{{"id", "P1"}, {"nextDate", today}, {"techId", 101}}})}}});
    store::persist_normalized_data(c, 1, doc.data);
    c.commit();
  }
  Reply r = tech_login(salem());
  ASSERT_EQ(r.status(), 200) << r.body();
  const Json out = reply_json(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"token", "tenant", "technician", "branding", "orders", "writable",
                                            "sessionHours", "offlineCredentialFingerprint", "alertChannel"}));
  const std::string token = out["token"].get<std::string>();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(out["tenant"]["tenantCode"], "TV-000001");
  EXPECT_EQ(out["technician"]["id"], 101);
  EXPECT_EQ(out["technician"]["name"], "سالم");
  EXPECT_EQ(out["branding"]["name"], "شركة الاختبار");
  EXPECT_EQ(out["branding"]["city"], "جدة");
  EXPECT_EQ(out["writable"], true);
  EXPECT_EQ(out["sessionHours"], 720);
  EXPECT_EQ(out.dump().find("pbkdf2"), std::string::npos);
  ASSERT_EQ(out["orders"].size(), 1u);
  EXPECT_EQ(out["orders"][0]["preventivePlanId"], "P1");

  const std::string stored = account_code("101");
  EXPECT_EQ(out["offlineCredentialFingerprint"], crypto::sha256_hex(stored));
  const auto session_rows = store::conn().query("SELECT * FROM technician_sessions");
  ASSERT_EQ(session_rows.size(), 1u);
  EXPECT_EQ(session_rows[0]["token_hash"], crypto::sha256_hex(token));
  EXPECT_EQ(session_rows[0]["credential_fingerprint"], crypto::sha256_hex(stored));
  EXPECT_EQ(session_rows[0].dump().find(token), std::string::npos);
  EXPECT_EQ(store::conn()
                .query_one("SELECT last_login FROM technician_accounts WHERE tech_id='101'")
                ->at("last_login"),
            server::now_iso());
  const auto audits = audit_rows();
  EXPECT_NE(std::find(audits.begin(), audits.end(),
                      "technician:سالم tech_login 1 تم تسجيل دخول الفني رقم 00042 إلى بوابة تافك برو"),
            audits.end());

  // A second phone: another token and another alert channel, both sessions live.
  Reply again = tech_login(salem());
  const Json second = reply_json(again);
  EXPECT_NE(second["token"], out["token"]);
  EXPECT_NE(second["alertChannel"], out["alertChannel"]);
  EXPECT_EQ(second["orders"].size(), 1u);  // the order is not made twice
  const technicians::TechSession t1{1, "101"};
  EXPECT_EQ(session_of(token), t1);
  EXPECT_EQ(session_of(second["token"].get<std::string>()), t1);
}

TEST_F(TechSignIn, PlainStoredPasswordIsHashedAtSignIn) {
  exec("UPDATE technician_accounts SET access_code='plain-42' WHERE tech_id='101'");
  Reply r = tech_login(salem("plain-42"));
  ASSERT_EQ(r.status(), 200) << r.body();
  const std::string stored = account_code("101");
  EXPECT_TRUE(security::is_hashed_secret(stored));
  EXPECT_TRUE(security::verify_secret("plain-42", stored));
  EXPECT_EQ(reply_json(r)["offlineCredentialFingerprint"], crypto::sha256_hex(stored));
  EXPECT_EQ(store::conn()
                .query_one("SELECT credential_fingerprint FROM technician_sessions")
                ->at("credential_fingerprint"),
            crypto::sha256_hex(stored));
  EXPECT_TRUE(session_of(reply_json(r)["token"].get<std::string>()));
  EXPECT_EQ(tech_login(salem("plain-42")).status(), 200);
}

TEST_F(TechSignIn, AccountChangedWhileThePasswordWasTestedOpensNoSession) {
  struct {
    const char* name;
    std::string change;
  } cases[] = {
      {"password changed",
       "UPDATE technician_accounts SET access_code='" + cheap_hash("pass-new") + "' WHERE tech_id='101'"},
      {"account disabled", "UPDATE technician_accounts SET enabled=0 WHERE tech_id='101'"},
  };
  for (const auto& c : cases) {
    const std::string before = account_code("101");
    technicians::set_between_tech_sign_in_sections([&] { exec(c.change); });
    Reply r = tech_login(salem());
    EXPECT_EQ(r.body(), kWrong) << c.name;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_sessions"), 0) << c.name;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_accounts WHERE last_login<>''"), 0) << c.name;
    EXPECT_EQ(audit_rows().back(),
              "security login_failed 1 محاولة دخول غير ناجحة لبوابة الفني — رقم الفني 00042")
        << c.name;
    exec("UPDATE technician_accounts SET enabled=1, access_code=? WHERE tech_id='101'",
         Json::array({before}));
  }
  std::lock_guard<std::recursive_mutex> g(server::lock());
  EXPECT_TRUE(security::session_stores().tech_sessions.empty());
}

TEST_F(TechSignIn, SignOut) {
  clock::FixedClock fixed(1'800'000'000);
  const std::string expiring = signed_in();
  fixed.advance(31 * 86400.0);
  const std::string phone = signed_in();
  const std::string other = signed_in();
  const std::size_t logins = audit_rows().size();
  for (const std::string& token : {std::string(), std::string("unknown"), expiring}) {
    Reply r = tech_logout(token);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body(), R"({"ok": true})");
  }
  EXPECT_EQ(audit_rows().size(), logins);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_sessions"), 2);

  EXPECT_EQ(tech_logout(phone).body(), R"({"ok": true})");
  EXPECT_FALSE(in_memory(phone));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_sessions WHERE token_hash=?",
                 Json::array({crypto::sha256_hex(phone)})),
            0);
  EXPECT_FALSE(session_of(phone));
  EXPECT_EQ(audit_rows().back(), "technician:سالم tech_logout 1 تم تسجيل خروج الفني من بوابة التافك");
  EXPECT_EQ(audit_rows().size(), logins + 1);
  EXPECT_TRUE(session_of(other));
  // Again with the same token: nothing more is written.
  EXPECT_EQ(tech_logout(phone).status(), 200);
  EXPECT_EQ(audit_rows().size(), logins + 1);

  // Known only from its row, as after a restart.
  {
    std::lock_guard<std::recursive_mutex> g(server::lock());
    security::session_stores().tech_sessions.clear();
  }
  EXPECT_EQ(tech_logout(other).status(), 200);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_sessions"), 0);
  EXPECT_FALSE(in_memory(other));
  EXPECT_EQ(audit_rows().size(), logins + 2);
}

class Beacon : public TechSignIn {
 protected:
  static Reply beacon(const Json& body, const std::string& header_token = "") {
    return post({"/api/client/beacon", body, header_token});
  }
  static Json document(const std::string& name) {
    Json data = store::empty_data("شركة الاختبار");
    data["techs"] =
        Json::array({{{"id", 101}, {"techNumber", "00042"}, {"name", name}, {"status", "active"}}});
    return data;
  }
  static std::int64_t revision() {
    store::Connection c = store::conn();
    return store::load_normalized_data(c, 1).revision;
  }
};

TEST_F(Beacon, SessionComesOnlyFromTheBody) {
  clock::FixedClock fixed(1'800'000'000);
  const std::string live = client_session(1);
  const std::string expiring = client_session(1);
  fixed.advance(179 * 60.0);
  EXPECT_EQ(beacon({{"token", live}, {"data", document("سالم")}}).status(), 200);
  fixed.advance(2 * 60.0);
  const std::int64_t start = revision();
  struct {
    const char* name;
    Json body;
  } cases[] = {
      {"no token", {{"data", document("x")}}},
      {"empty token", {{"token", ""}, {"data", document("x")}}},
      {"null token", {{"token", nullptr}, {"data", document("x")}}},
      {"unknown token", {{"token", "unknown"}, {"data", document("x")}}},
      {"expired token", {{"token", expiring}, {"data", document("x")}}},
  };
  for (const auto& c : cases) {
    Reply r = beacon(c.body, live);  // a live session in the header does not stand in
    EXPECT_EQ(r.status(), 401) << c.name;
    EXPECT_EQ(r.body(), kInvalidSession) << c.name;
  }
  EXPECT_EQ(revision(), start);
  // The successful beacon 181 minutes after the session began slid its idle end.
  EXPECT_EQ(beacon({{"token", live}, {"data", document("x")}}).status(), 200);
}

TEST_F(Beacon, ConflictsAreOrdinaryReplies) {
  const std::string token = client_session(1);
  auto save = [&](const char* name, const std::optional<Json>& base) {
    Json body = {{"token", token}, {"data", document(name)}};
    if (base) body["baseRevision"] = *base;
    return beacon(body);
  };
  const std::int64_t first = revision();
  Reply saved = save("a", std::nullopt);
  ASSERT_EQ(saved.status(), 200) << saved.body();
  const Json ok = reply_json(saved);
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["revision"], first + 1);
  EXPECT_EQ(ok["storage"], "normalized-multitenant");
  EXPECT_TRUE(ok.contains("updatedAt"));
  EXPECT_TRUE(ok.contains("documentSync"));

  struct {
    const char* name;
    Json base;
    bool saves;
  } cases[] = {
      {"null", nullptr, true},
      {"empty text", "", true},
      {"current as a number", "CURRENT", true},
      {"current as text", "CURRENT-TEXT", true},
      {"stale", 0, false},
      {"abc", "abc", false},
  };
  for (const auto& c : cases) {
    const std::int64_t now = revision();
    Json base = c.base;
    if (base == "CURRENT") base = now;
    if (base == "CURRENT-TEXT") base = std::to_string(now);
    Reply r = save(c.name, base);
    EXPECT_EQ(r.status(), 200) << c.name;
    if (c.saves) {
      EXPECT_EQ(reply_json(r)["revision"], now + 1) << c.name;
      EXPECT_EQ(revision(), now + 1) << c.name;
    } else {
      EXPECT_EQ(r.body(), R"({"ok": false, "conflict": true, "revision": )" + std::to_string(now) + "}")
          << c.name;
      EXPECT_EQ(revision(), now) << c.name;
    }
  }
  // The same stale copy through the ordinary save is an error.
  std::string raw = json::spaced(Json{{"baseRevision", 0}, {"data", document("z")}});
  Reply put = run(make("PUT", "/api/client/data",
                       {{"Host", "localhost"},
                        {"Authorization", "Bearer " + token},
                        {"Content-Length", std::to_string(raw.size())}},
                       "127.0.0.1", raw));
  EXPECT_EQ(put.status(), 409);

  Reply no_data = beacon({{"token", token}});
  EXPECT_EQ(no_data.status(), 400);
  EXPECT_EQ(no_data.body(), R"({"error": "بيانات المؤسسة غير صحيحة"})");
}

}  // namespace
}  // namespace tavek::http
