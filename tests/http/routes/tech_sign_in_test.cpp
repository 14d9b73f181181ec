// The technician's sign-in and sign-out, run through the whole handler with a planted institution,
// technicians, accounts hashed cheaply and a fixed clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/http/routes/accounts.h"
#include "server/network/network_settings.h"
#include "server/security/install_key.h"
#include "server/security/process_lock.h"
#include "server/security/sessions.h"
#include "server/security/throttle.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "server/technicians/sign_in.h"
#include "server/technicians/tech_sessions.h"
#include "tests/http/tech_sign_in_world.h"

namespace tavek::http {
namespace {

using testing::kLong;

// Answered with 400 when an input is absent or out of range, before any password is compared.
constexpr const char* kMissing =
    R"({"error": "أدخل معرف المؤسسة ورقم الفني من 00001 إلى 10000 وكلمة المرور"})";
// One text for an unknown code, a wrong password and an inactive account, so the reply does not
// tell which it was.
constexpr const char* kWrong =
    R"({"error": "معرف المؤسسة أو رقم الفني أو كلمة المرور غير صحيحة، أو حساب الفني غير نشط"})";
constexpr const char* kRemoteOff = R"({"error": "دخول الفني عن بُعد غير مفعل لهذه المؤسسة"})";

class TechSignIn : public testing::TechSignInWorld {};

// Different spellings must reach the same account: 1, "tv-000001" and "TV-٠٠٠٠٠١" all mean
// TV-000001, and 42, "42" and " 00042 " all mean technician 00042. Numbers 0 and 10001 lie just
// outside the accepted range.
TEST_F(TechSignIn, InputsAreNormalisedBeforeAnythingIsLookedAt) {
  // technician_code stands in for the password only when the password field is absent. A password
  // that is present but empty or null still answers 400, even beside a right technician_code.
  const Json right_code =
      Json{{"subscriber_id", "TV-000001"}, {"technician_id", "00042"}, {"technician_code", "pass-42"}};
  // Takes the body by value, so each case edits its own copy. A nullptr is stored as JSON null;
  // the field is not removed.
  auto with = [](Json body, const char* name, Json value) {
    body[name] = std::move(value);
    return body;
  };
  // The three long passwords show that nothing is cut to 128 characters: the exact text signs in,
  // while the same text with "tail" added, or one character short, answers 401.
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
      // Whichever form was sent, the number comes back padded to five digits.
      EXPECT_EQ(reply_json(r)["technician"]["techNumber"].get<std::string>().size(), 5u) << c.name;
    }
  }
  // The 400s counted nothing; the one wrong password did.
  EXPECT_EQ(guards(), 1u);
}

TEST_F(TechSignIn, EveryFailureAnswersTheSameAndIsCounted) {
  // No two cases share a code and number, so each has a guard key of its own and its count can be
  // exactly 1.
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
    // Counted anew for each case, since the rows of earlier cases stay in the table.
    const std::size_t before = audit_rows().size();
    Reply r = tech_login({{"subscriber_id", c.code}, {"technician_id", c.number}, {"password", c.password}});
    EXPECT_EQ(r.status(), 401) << c.name;
    EXPECT_EQ(r.body(), kWrong) << c.name;
    // The key is made from the code and number as given, so failures are counted for an
    // institution or technician that does not exist too.
    EXPECT_EQ(failures("technician|" + c.code + ":" + c.number + "|local"), 1u) << c.name;
    const auto after = audit_rows();
    if (c.audited) {
      ASSERT_EQ(after.size(), before + 1) << c.name;
      // A row reads as actor, action, tenant and text. For a wrong password that is "security
      // login_failed 1" and then the message ending in 00042.
      EXPECT_EQ(after.back(),
                "security login_failed 1 محاولة دخول غير ناجحة لبوابة الفني — رقم الفني " + c.number)
          << c.name;
    } else {
      // Tenant 2 exists, so its row is written there; the unknown code writes none.
      EXPECT_EQ(after.size(), before + (c.code == "TV-000002" ? 1 : 0)) << c.name;
    }
  }
  // None of the failures may open a session or touch last_login.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_sessions"), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_accounts WHERE last_login<>''"), 0);
}

TEST_F(TechSignIn, FailuresLockTheKeyAndASuccessClearsIt) {
  clock::FixedClock fixed(1'800'000'000);
  // Four failures get the ordinary answer; the fifth locks the key and already answers 429 itself.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(tech_login(salem("wrong")).body(), kWrong);
  Reply locked = tech_login(salem("wrong"));
  EXPECT_EQ(locked.status(), 429);
  EXPECT_EQ(locked.body(), R"({"error": "تم إيقاف المحاولات مؤقتًا لمدة 10 دقائق", "retryAfter": 600})");
  fixed.advance(100);
  // The password is right this time, but a locked key is refused regardless. Of the 600 seconds
  // 100 have passed, so 500 remain.
  Reply wait = tech_login(salem());
  EXPECT_EQ(wait.status(), 429);
  EXPECT_EQ(wait.body(), R"({"error": "محاولات دخول كثيرة. حاول بعد 500 ثانية", "retryAfter": 500})");
  EXPECT_EQ(audit_rows().size(), 5u);  // the waiting try wrote nothing
  // Another technician of the same institution has a key of its own.
  EXPECT_EQ(
      tech_login({{"subscriber_id", "TV-000001"}, {"technician_id", "11"}, {"password", kLong}}).status(),
      200);
  // 100 + 500 = 600 seconds, the end of the lock. The next wrong password answers 401, not 429, so
  // the old failures no longer lock the key at once.
  fixed.advance(500);
  EXPECT_EQ(tech_login(salem("wrong")).status(), 401);
  EXPECT_EQ(tech_login(salem()).status(), 200);
  // The success removed the row, including the failure counted just before it.
  EXPECT_EQ(guards(), 0u);
}

TEST_F(TechSignIn, RemoteSignInNeedsTheInstitutionsOwnMobileAccess) {
  const std::string phone = "192.168.1.50";
  // Nobody has mobile access on: the allow-list refuses before the route.
  EXPECT_EQ(tech_login(salem(), phone).body(), R"({"error": "هذا المسار متاح فقط على كمبيوتر المؤسسة"})");
  // With tenant 2 switched on the allow-list lets the phone through, and the route itself now
  // refuses because tenant 1 is still off.
  network::set_mobile_access(2, true);
  // A wrong and a right password get the same refusal, and neither leaves an audit row or a guard:
  // the switch is tested before a failure can be counted.
  EXPECT_EQ(tech_login(salem("wrong"), phone).body(), kRemoteOff);
  Reply refused = tech_login(salem(), phone);
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(), kRemoteOff);
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_EQ(guards(), 0u);
  // The switch concerns remote devices; on the institution's own computer sign-in works while it
  // is off.
  EXPECT_EQ(tech_login(salem()).status(), 200);
  network::set_mobile_access(1, true);
  EXPECT_EQ(tech_login(salem(), phone).status(), 200);
}

TEST_F(TechSignIn, SuccessOpensOneSessionAndAnswersWhatThePhoneNeeds) {
  // Fixed so that the plan's date, the sign-in and the last_login compared below share one moment.
  clock::FixedClock fixed(1'800'000'000);
  // The first ten characters of an ISO time are its date.
  const std::string today = server::now_iso().substr(0, 10);
  {
    // A plan of technician 101 that falls due today.
    store::Connection c = store::conn();
    // The document is loaded, changed and saved as a whole. It must be committed, since the
    // sign-in reads through another connection.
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
  // Comparing vectors checks the order of the fields as well as their names.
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
  // 720 hours are 30 days.
  EXPECT_EQ(out["sessionHours"], 720);
  // The stored password hash must not appear anywhere in the reply.
  EXPECT_EQ(out.dump().find("pbkdf2"), std::string::npos);
  // The sign-in turns the due plan into an order before it lists them, so the phone receives that
  // order at once.
  ASSERT_EQ(out["orders"].size(), 1u);
  EXPECT_EQ(out["orders"][0]["preventivePlanId"], "P1");

  const std::string stored = account_code("101");
  // The fingerprint is the hash of the stored code, not of the password typed, so it changes
  // whenever the stored code does.
  EXPECT_EQ(out["offlineCredentialFingerprint"], crypto::sha256_hex(stored));
  const auto session_rows = store::conn().query("SELECT * FROM technician_sessions");
  ASSERT_EQ(session_rows.size(), 1u);
  // The row keeps the token's hash; the token itself must not be found in any column, as the dump
  // below checks.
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
  // Both tokens lead to the same technician, so a second sign-in does not end the first session.
  EXPECT_EQ(session_of(token), t1);
  EXPECT_EQ(session_of(second["token"].get<std::string>()), t1);
}

TEST_F(TechSignIn, PlainStoredPasswordIsHashedAtSignIn) {
  // Plants a password stored as plain text in place of its hash.
  exec("UPDATE technician_accounts SET access_code='plain-42' WHERE tech_id='101'");
  Reply r = tech_login(salem("plain-42"));
  ASSERT_EQ(r.status(), 200) << r.body();
  // Read after the sign-in, so this is the new hash. The reply and the session row must both carry
  // its fingerprint; one taken from the plain text would no longer match the account.
  const std::string stored = account_code("101");
  EXPECT_TRUE(security::is_hashed_secret(stored));
  EXPECT_TRUE(security::verify_secret("plain-42", stored));
  EXPECT_EQ(reply_json(r)["offlineCredentialFingerprint"], crypto::sha256_hex(stored));
  EXPECT_EQ(store::conn()
                .query_one("SELECT credential_fingerprint FROM technician_sessions")
                ->at("credential_fingerprint"),
            crypto::sha256_hex(stored));
  EXPECT_TRUE(session_of(reply_json(r)["token"].get<std::string>()));
  // The second sign-in is tested against the hash and must accept the same password.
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
    // Kept so that the original code can be put back after the case.
    const std::string before = account_code("101");
    // The hook runs in the middle of the sign-in. The password is right when the request arrives,
    // and the account no longer fits by the time a session would be opened.
    technicians::set_between_tech_sign_in_sections([&] { exec(c.change); });
    Reply r = tech_login(salem());
    EXPECT_EQ(r.body(), kWrong) << c.name;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_sessions"), 0) << c.name;
    EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_accounts WHERE last_login<>''"), 0) << c.name;
    // The refusal is recorded like an ordinary wrong password.
    EXPECT_EQ(audit_rows().back(),
              "security login_failed 1 محاولة دخول غير ناجحة لبوابة الفني — رقم الفني 00042")
        << c.name;
    // Restores both columns whichever of them the case changed, so the next one starts with an
    // enabled account and the old password.
    exec("UPDATE technician_accounts SET enabled=1, access_code=? WHERE tech_id='101'",
         Json::array({before}));
  }
  // The session map is shared by the process, so it is read under the lock.
  std::lock_guard<std::recursive_mutex> g(security::process_lock());
  EXPECT_TRUE(security::session_stores().tech_sessions.empty());
}

TEST_F(TechSignIn, SignOut) {
  clock::FixedClock fixed(1'800'000'000);
  const std::string expiring = signed_in();
  // 31 days is one more than the 720 hours a session lasts, so the first token has expired while
  // the next two are fresh.
  fixed.advance(31 * 86400.0);
  const std::string phone = signed_in();
  const std::string other = signed_in();
  // Counted after the three sign-ins, so what is added later comes from signing out.
  const std::size_t logins = audit_rows().size();
  // No token, an unknown one and an expired one: signing out still answers ok, but there is no
  // session to end and nothing is audited.
  for (const std::string& token : {std::string(), std::string("unknown"), expiring}) {
    Reply r = tech_logout(token);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body(), R"({"ok": true})");
  }
  EXPECT_EQ(audit_rows().size(), logins);
  // The two fresh sessions; the row of the expired one is gone.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_sessions"), 2);

  EXPECT_EQ(tech_logout(phone).body(), R"({"ok": true})");
  EXPECT_FALSE(in_memory(phone));
  // A session must leave both memory and the table, otherwise the row that is left could bring it
  // back.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_sessions WHERE token_hash=?",
                 Json::array({crypto::sha256_hex(phone)})),
            0);
  EXPECT_FALSE(session_of(phone));
  EXPECT_EQ(audit_rows().back(), "technician:سالم tech_logout 1 تم تسجيل خروج الفني من بوابة التافك");
  EXPECT_EQ(audit_rows().size(), logins + 1);
  // Signing out one phone leaves the technician's other phone signed in.
  EXPECT_TRUE(session_of(other));
  // Again with the same token: nothing more is written.
  EXPECT_EQ(tech_logout(phone).status(), 200);
  EXPECT_EQ(audit_rows().size(), logins + 1);

  // Known only from its row, as after a restart.
  {
    // Empties memory alone; the row of the other session stays in the table.
    std::lock_guard<std::recursive_mutex> g(security::process_lock());
    security::session_stores().tech_sessions.clear();
  }
  // The session is found through its row, which is deleted, and the sign-out is audited like the
  // first one.
  EXPECT_EQ(tech_logout(other).status(), 200);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM technician_sessions"), 0);
  EXPECT_FALSE(in_memory(other));
  EXPECT_EQ(audit_rows().size(), logins + 2);
}

}  // namespace
}  // namespace tavek::http
