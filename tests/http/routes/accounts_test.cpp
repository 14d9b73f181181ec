// The institution's sign-in, sign-out and access-code change, and the owner's sign-in, key change
// and sign-out, run through the whole handler with planted tenants and cheap hashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "server/config.h"
#include "server/network/network_settings.h"
#include "server/security/owner_key.h"
#include "server/security/process_lock.h"
#include "server/security/sessions.h"
#include "server/security/throttle.h"
#include "server/store/open_connection.h"
#include "tests/http/account_world.h"

namespace tavek::http {
namespace {

namespace fs = std::filesystem;
using testing::AccountWorld;

constexpr const char* kWrongLogin = "معرف المشترك أو رمز الدخول غير صحيح";

class SignIn : public AccountWorld {
 protected:
  Reply login(const std::string& code, const std::string& access, const std::string& peer = "127.0.0.1") {
    return post({"/api/client/login", Json{{"subscriber_id", code}, {"access_code", access}}, "", peer});
  }
  Reply change(const std::string& token, const std::string& current, const std::string& fresh,
               const std::string& confirm) {
    return post({"/api/client/change-access-code",
                 Json{{"currentCode", current}, {"newCode", fresh}, {"confirmCode", confirm}}, token});
  }
  // The login guard keys now held, sorted.
  static std::vector<std::string> guard_keys() {
    std::lock_guard<std::recursive_mutex> g(security::process_lock());
    std::vector<std::string> out;
    for (const auto& [k, v] : security::login_guards()) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::size_t sessions_of(std::int64_t tenant) {
    std::lock_guard<std::recursive_mutex> g(security::process_lock());
    std::size_t n = 0;
    for (const auto& [k, v] : security::session_stores().client_sessions) n += v.payload == tenant;
    return n;
  }
};

TEST_F(SignIn, InstitutionThrottleAtTheDefaults) {
  clock::FixedClock fixed(1'800'000'000);
  plant_tenant(1, "TV-000001", "right-code");
  for (int i = 0; i < 4; ++i) {
    Reply r = login("TV-000001", "wrong");
    EXPECT_EQ(r.status(), 401);
    EXPECT_EQ(r.body(), std::string("{\"error\": \"") + kWrongLogin + "\"}");
  }
  Reply locked = login("TV-000001", "wrong");
  EXPECT_EQ(locked.status(), 429);
  EXPECT_EQ(locked.body(), R"({"error": "تم إيقاف المحاولات مؤقتًا لمدة 10 دقائق", "retryAfter": 600})");
  EXPECT_EQ(audit_rows().size(), 5u);
  fixed.advance(100);
  Reply wait = login("TV-000001", "right-code");
  EXPECT_EQ(wait.status(), 429);
  EXPECT_EQ(wait.body(), R"({"error": "محاولات دخول كثيرة. حاول بعد 500 ثانية", "retryAfter": 500})");
  EXPECT_EQ(audit_rows().size(), 5u);

  // Other codes and the access-code change keep counts of their own; another loopback address is
  // this computer still.
  EXPECT_EQ(login("TV-000009", "wrong").status(), 401);
  EXPECT_EQ(change(client_session(1), "wrong-code", "new-code1", "new-code1").status(), 401);
  const std::size_t audited = audit_rows().size();
  for (const char* other : {"127.0.0.2", "127.0.0.39", "127.255.255.254"}) {
    EXPECT_EQ(login("TV-000001", "right-code", other).status(), 429) << other;
  }
  EXPECT_EQ(audit_rows().size(), audited);
  // Once the lock is over, a success clears only its own key.
  fixed.advance(500);
  EXPECT_EQ(login("TV-000001", "right-code", "127.0.0.2").status(), 200);
  EXPECT_EQ(guard_keys(),
            (std::vector<std::string>{"client-change|TV-000001|local", "client|TV-000009|local"}));
}

TEST_F(SignIn, FailuresWithEverNewCodesKeepTheRecordsWithinTheirCap) {
  clock::FixedClock fixed(1'800'000'000);
  server::ServerConfig c = server::ServerConfig::load({{"TAVEK_PORT", "8765"}}, dir_.path());
  c.PBKDF2_ITERATIONS = testing::kCheapIterations;
  c.LOGIN_GUARDS_CAP = 16;
  server::install_config(std::move(c));
  plant_tenant(1, "TV-000001", "right-code");
  for (int i = 0; i < 5; ++i) login("TV-000001", "wrong");
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(login("TV-" + std::to_string(900000 + i), "wrong").status(), 401);
    EXPECT_LE(guards(), 16u);
  }
  // The lock is never what makes room.
  EXPECT_EQ(login("TV-000001", "right-code").status(), 429);
  // Once they no longer count, the next new failure sweeps them all.
  fixed.advance(601);
  EXPECT_EQ(login("TV-999999", "wrong").status(), 401);
  EXPECT_EQ(guard_keys(), std::vector<std::string>{"client|TV-999999|local"});
  EXPECT_EQ(login("TV-000001", "right-code").status(), 200);
}

TEST_F(SignIn, InstitutionCodesAndTheRowsEachOutcomeWrites) {
  const std::string long_code = "TV-" + std::string(29, '7');  // 32 characters
  plant_tenant(1, "TV-000001", "code-1234");
  plant_tenant(2, long_code, "123456");
  plant_tenant(3, "TV-000003", "legacy-plain", false);
  struct {
    const char* name;
    std::string code;
    std::string access;
    int status;
    std::string row;  // the audit row the attempt writes, "" for none
  } cases[] = {
      {"lower case and spaces", "  tv-000001 ", "code-1234", 200,
       "tenant client_login 1 تم تسجيل دخول مدير المؤسسة"},
      {"wrong access code", "TV-000001", "code-12345", 401,
       "security login_failed 1 محاولة دخول غير ناجحة لمدير المؤسسة"},
      {"unknown code", "TV-000077", "code-1234", 401, ""},
      {"Arabic-Indic digits in the code", "TV-٠٠٠٠٠١", "code-1234", 401, ""},
      {"Arabic-Indic digits in the access code", long_code, "١٢٣٤٥٦", 200,
       "tenant client_login 2 تم تسجيل دخول مدير المؤسسة"},
      {"a longer code whose first 32 characters are a tenant's code", long_code + "EXTRA", "123456", 401, ""},
      {"an access code longer than 128 characters", long_code, "123456" + std::string(123, ' ') + "x", 401,
       "security login_failed 2 محاولة دخول غير ناجحة لمدير المؤسسة"},
      {"an older plain code", "TV-000003", "legacy-plain", 200,
       "tenant client_login 3 تم تسجيل دخول مدير المؤسسة"},
      {"empty access code", "TV-000001", "", 401,
       "security login_failed 1 محاولة دخول غير ناجحة لمدير المؤسسة"},
  };
  for (const auto& c : cases) {
    const std::size_t before = audit_rows().size();
    Reply r = login(c.code, c.access);
    EXPECT_EQ(r.status(), c.status) << c.name;
    const auto rows = audit_rows();
    if (c.row.empty()) {
      EXPECT_EQ(rows.size(), before) << c.name;
    } else {
      ASSERT_EQ(rows.size(), before + 1) << c.name;
      EXPECT_EQ(rows.back(), c.row) << c.name;
    }
  }
  Json ok = reply_json(login("TV-000001", "code-1234"));
  EXPECT_EQ(ok["token"].get<std::string>().size(), 43u);
  EXPECT_EQ(ok["tenant"]["tenantCode"], "TV-000001");
  EXPECT_EQ(ok["tenant"]["hasAccessCode"], true);
  EXPECT_FALSE(ok["tenant"].contains("access_code"));
  EXPECT_EQ(ok["sessionHours"], 12);
  EXPECT_EQ(ok.dump().find("pbkdf2"), std::string::npos);
  // Several sessions of one tenant live side by side.
  EXPECT_EQ(sessions_of(1), 2u);
  // A member that is not text follows the blank rule: 0 is an empty code.
  EXPECT_EQ(post({"/api/client/login", Json{{"subscriber_id", 0}, {"access_code", 0}}, ""}).status(), 401);
}

TEST_F(SignIn, RemoteSignInNeedsTheInstitutionsOwnMobileAccess) {
  plant_tenant(1, "TV-000001", "code-1234");
  plant_tenant(2, "TV-000002", "code-2222");
  const std::string phone = "192.168.1.50";
  EXPECT_EQ(login("TV-000001", "code-1234", phone).status(), 403);  // nobody has it on: the allow-list
  network::set_mobile_access(2, true);
  Reply refused = login("TV-000001", "code-1234", phone);
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(), R"({"error": "هذا المسار متاح فقط على كمبيوتر المؤسسة"})");
  EXPECT_EQ(login("TV-000001", "wrong", phone).status(), 403);
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_TRUE(guard_keys().empty());
  EXPECT_EQ(login("TV-000002", "code-2222", phone).status(), 200);
  network::set_mobile_access(1, true);
  EXPECT_EQ(login("TV-000001", "code-1234", phone).status(), 200);
}

TEST_F(SignIn, AccessCodeChangeRefusalsInOrder) {
  clock::FixedClock fixed(1'800'000'000);
  plant_tenant(1, "TV-000001", "current-1");
  const std::string token = client_session(1);
  struct {
    const char* name;
    std::string current, fresh, confirm;
    int status;
    std::string error;
  } cases[] = {
      {"all empty", "", "", "", 400, "أدخل رمز الدخول الحالي والرمز الجديد وتأكيده"},
      {"confirmation empty", "current-1", "new-code1", " ", 400,
       "أدخل رمز الدخول الحالي والرمز الجديد وتأكيده"},
      {"five characters", "x", "12345", "12345", 400, "رمز الدخول الجديد يجب أن يكون من 6 إلى 64 خانة"},
      {"65 characters", "x", std::string(65, 'c'), std::string(65, 'c'), 400,
       "رمز الدخول الجديد يجب أن يكون من 6 إلى 64 خانة"},
      {"confirmation differs", "x", "new-code1", "new-code2", 400, "تأكيد رمز الدخول الجديد غير مطابق"},
      {"new equals current", "current-1", " current-1 ", "current-1", 400,
       "اختر رمز دخول جديدًا مختلفًا عن الرمز الحالي"},
      {"wrong current", "wrong", "new-code1", "new-code1", 401, "رمز الدخول الحالي غير صحيح"},
  };
  for (const auto& c : cases) {
    Reply r = change(token, c.current, c.fresh, c.confirm);
    EXPECT_EQ(r.status(), c.status) << c.name;
    EXPECT_EQ(error_of(r), c.error) << c.name;
  }
  // Only the wrong current code was counted and audited.
  EXPECT_EQ(audit_rows(),
            (std::vector<std::string>{"security tenant_access_change_failed 1 تم رفض محاولة تغيير رمز "
                                      "دخول المؤسسة لأن الرمز الحالي غير صحيح"}));
  EXPECT_EQ(guard_keys(), std::vector<std::string>{"client-change|TV-000001|local"});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(change(token, "wrong", "new-code1", "new-code1").status(), 401);
  Reply locked = change(token, "wrong", "new-code1", "new-code1");
  EXPECT_EQ(locked.body(),
            R"({"error": "تم إيقاف محاولات تغيير الرمز مؤقتًا لمدة 10 دقائق", "retryAfter": 600})");
  EXPECT_EQ(audit_rows().size(), 5u);  // the locking try is audited too
  Reply wait = change(token, "current-1", "new-code1", "new-code1");
  EXPECT_EQ(wait.body(), R"({"error": "محاولات تحقق كثيرة. حاول بعد 600 ثانية", "retryAfter": 600})");
  // A session whose tenant row is gone.
  Reply gone = change(client_session(9), "a", "new-code1", "new-code1");
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(error_of(gone), "المؤسسة غير موجودة");
}

TEST_F(SignIn, AccessCodeChangeEndsTheTenantsSessionsAndItsSignInRecords) {
  plant_tenant(1, "TV-000001", "current-1");
  plant_tenant(2, "TV-000002", "other-22");
  const std::string caller = client_session(1);
  const std::string second = client_session(1);
  const std::string other = client_session(2);
  network::set_mobile_access(1, true);
  EXPECT_EQ(login("TV-000001", "wrong").status(), 401);
  EXPECT_EQ(login("tv-000001", "wrong", "192.168.1.50").status(), 401);
  EXPECT_EQ(login("TV-000002", "wrong").status(), 401);
  Reply r = change(caller, "current-1", "٦٦٦٦٦٦", "666666");
  EXPECT_EQ(r.status(), 200) << r.body();
  EXPECT_EQ(r.body(),
            R"({"ok": true, "accessCodeChanged": true, "accessCodeVerified": true, "reauthRequired": true})");
  EXPECT_EQ(guard_keys(), std::vector<std::string>{"client|TV-000002|local"});
  EXPECT_EQ(sessions_of(1), 0u);
  EXPECT_EQ(change(second, "666666", "777777", "777777").status(), 401);
  EXPECT_EQ(sessions_of(2), 1u);
  EXPECT_EQ(post({"/api/client/logout", Json::object(), other}).status(), 200);
  EXPECT_EQ(login("TV-000001", "current-1").status(), 401);
  EXPECT_EQ(login("TV-000001", "666666").status(), 200);
  const auto rows = audit_rows();
  EXPECT_NE(
      std::find(
          rows.begin(), rows.end(),
          "tenant tenant_access_change 1 تم تغيير رمز دخول المؤسسة بواسطة مدير المؤسسة دون تسجيل قيمة الرمز"),
      rows.end());
  for (const auto& row : rows) EXPECT_EQ(row.find("666666"), std::string::npos);
  // 64 characters are accepted.
  const std::string fresh = client_session(1);
  EXPECT_EQ(change(fresh, "666666", std::string(64, 'q'), std::string(64, 'q')).status(), 200);
}

TEST_F(SignIn, AccessCodeThatDoesNotReadBackIsNotReportedAsChanged) {
  plant_tenant(1, "TV-000001", "current-1");
  {
    store::Connection c = store::conn();
    c.executescript(
        "CREATE TRIGGER spoil AFTER UPDATE OF access_code ON tenants BEGIN "
        "UPDATE tenants SET access_code='' WHERE id=NEW.id; END;");
  }
  const std::string token = client_session(1);
  EXPECT_EQ(login("TV-000001", "wrong").status(), 401);
  Reply r = change(token, "current-1", "new-code1", "new-code1");
  EXPECT_EQ(r.status(), 500);
  EXPECT_EQ(error_of(r), "تعذر التحقق من تثبيت رمز الدخول الجديد. لم يتم اعتبار العملية مكتملة.");
  // Nothing is undone, and nothing is ended either: the sessions and sign-in records stay.
  EXPECT_EQ(sessions_of(1), 1u);
  EXPECT_EQ(guard_keys(), std::vector<std::string>{"client|TV-000001|local"});
  EXPECT_EQ(
      audit_rows().back(),
      "tenant tenant_access_change 1 تم تغيير رمز دخول المؤسسة بواسطة مدير المؤسسة دون تسجيل قيمة الرمز");
}

TEST_F(SignIn, SignOut) {
  clock::FixedClock fixed(1'800'000'000);
  plant_tenant(1, "TV-000001", "code-1234");
  const std::string live = client_session(1);
  const std::string expiring = client_session(1);
  fixed.advance(100);
  client_session(1);  // keeps nothing alive but itself
  struct {
    const char* name;
    std::string token;
    std::size_t rows;  // audit rows after the call
  } cases[] = {{"no token", "", 0},
               {"unknown token", "nope", 0},
               {"live token", live, 1},
               {"same token again", live, 1}};
  for (const auto& c : cases) {
    Reply r = post({"/api/client/logout", Json::object(), c.token});
    EXPECT_EQ(r.status(), 200) << c.name;
    EXPECT_EQ(r.body(), R"({"ok": true})") << c.name;
    EXPECT_EQ(audit_rows().size(), c.rows) << c.name;
  }
  fixed.advance(181 * 60);
  EXPECT_EQ(post({"/api/client/logout", Json::object(), expiring}).status(), 200);
  EXPECT_EQ(audit_rows(), std::vector<std::string>{"tenant client_logout 1 تم تسجيل خروج مدير المؤسسة"});
}

class OwnerRoutes : public AccountWorld {
 protected:
  Reply owner_login(const std::string& key, const std::string& peer = "127.0.0.1") {
    return post({"/api/admin/login", Json{{"admin_key", key}}, "", peer});
  }
  Reply change_key(const std::string& token, const std::string& current, const std::string& fresh,
                   const std::string& confirm) {
    return post({"/api/admin/change-owner-key",
                 Json{{"currentKey", current}, {"newKey", fresh}, {"confirmKey", confirm}}, token});
  }
  void write_key_file(const std::string& key) {
    files::write_in_place(dir_ / ".tavek_owner_auth", cheap_hash(key));
  }
  static std::size_t owner_sessions() {
    std::lock_guard<std::recursive_mutex> g(security::process_lock());
    return security::session_stores().admin_sessions.size();
  }
  std::size_t backups() const {
    std::size_t n = 0;
    if (fs::exists(dir_ / ".owner_auth_backups"))
      for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / ".owner_auth_backups")) ++n;
    return n;
  }
};

TEST_F(OwnerRoutes, KeySources) {
  struct {
    const char* name;
    std::string plain_env;
    std::string hash_env_key;  // the key whose hash TAVEK_ADMIN_KEY_HASH holds
    std::string file_key;
    std::vector<std::string> accepted, refused;
  } cases[] = {
      {"plain key only",
       "plain-owner-key",
       "",
       "",
       {"plain-owner-key"},
       {"plain-owner-ke", " plain-owner-key", ""}},
      {"plain key and file",
       "plain-owner-key",
       "",
       "file-owner-key",
       {"file-owner-key", " file-owner-key "},
       {"plain-owner-key"}},
      {"hash and file", "", "env-owner-key", "file-owner-key", {"env-owner-key"}, {"file-owner-key"}},
      {"nothing", "", "", "", {}, {"", "anything"}},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    fs::remove(dir_ / ".tavek_owner_auth", ignored);
    if (!c.file_key.empty()) write_key_file(c.file_key);
    platform::Environment env;
    if (!c.plain_env.empty()) env["TAVEK_ADMIN_KEY"] = c.plain_env;
    if (!c.hash_env_key.empty()) env["TAVEK_ADMIN_KEY_HASH"] = cheap_hash(c.hash_env_key);
    configure(env);
    for (const auto& key : c.accepted) {
      Reply r = owner_login(key);
      EXPECT_EQ(r.status(), 200) << c.name << ": " << key;
      EXPECT_EQ(reply_json(r)["sessionHours"], 4) << c.name;
    }
    for (const auto& key : c.refused) {
      Reply r = owner_login(key);
      EXPECT_EQ(r.status(), 401) << c.name << ": " << key;
      EXPECT_EQ(error_of(r), "مفتاح المالك غير صحيح") << c.name;
    }
    if (!c.plain_env.empty() || !c.hash_env_key.empty()) {
      Reply r = change_key(owner_session(), c.accepted.at(0), "a-new-owner-key", "a-new-owner-key");
      EXPECT_EQ(r.status(), 409) << c.name;
      EXPECT_EQ(error_of(r),
                "مفتاح المالك مضبوط من متغيرات بيئة Windows. أزل TAVEK_ADMIN_KEY/TAVEK_ADMIN_KEY_HASH قبل "
                "تغييره من "
                "تافك برو.");
    }
  }
}

TEST_F(OwnerRoutes, FailedLoginsAreAuditedAndTheLockRefusesTheRightKey) {
  clock::FixedClock fixed(1'800'000'000);
  configure({{"TAVEK_ADMIN_KEY", "plain-owner-key"}});
  for (int i = 0; i < 4; ++i) EXPECT_EQ(owner_login("wrong").status(), 401);
  Reply locked = owner_login("wrong");
  EXPECT_EQ(locked.body(), R"({"error": "تم إيقاف المحاولات مؤقتًا لمدة 10 دقائق", "retryAfter": 600})");
  Reply wait = owner_login("plain-owner-key");
  EXPECT_EQ(wait.status(), 429);
  EXPECT_EQ(reply_json(wait)["retryAfter"], 600);
  // Nor does this computer get round it by another loopback address.
  EXPECT_EQ(owner_login("plain-owner-key", "127.0.0.2").status(), 429);
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], "security owner_login_failed - محاولة دخول مالك غير ناجحة من 127.0.0.1");
  fixed.advance(600);
  EXPECT_EQ(owner_login("plain-owner-key").status(), 200);
}

TEST_F(OwnerRoutes, ChangeRules) {
  clock::FixedClock fixed(1'800'000'000);
  write_key_file("first-owner-key");
  configure({});
  std::string current = "first-owner-key";
  struct {
    const char* name;
    std::string fresh, confirm;
    int status;
    std::string error;
  } cases[] = {
      {"11 characters", std::string(11, 'k'), std::string(11, 'k'), 400,
       "مفتاح المالك الجديد يجب ألا يقل عن 12 خانة"},
      {"12 characters", std::string(12, 'k'), std::string(12, 'k'), 200, ""},
      {"257 characters", std::string(257, 'k'), std::string(257, 'k'), 400, "مفتاح المالك الجديد طويل جدًا"},
      {"256 characters", std::string(256, 'k'), std::string(256, 'k'), 200, ""},
      {"confirmation differs", "second-owner-key", "second-owner-kez", 400,
       "تأكيد مفتاح المالك الجديد غير مطابق"},
      {"equal to the current key", std::string(256, 'k'), std::string(256, 'k'), 400,
       "اختر مفتاح مالك جديدًا مختلفًا عن المفتاح الحالي"},
      {"stored normalised", " ١٢٣٤٥٦٧٨٩٠١٢ ", "123456789012", 200, ""},
  };
  for (const auto& c : cases) {
    const std::string token = owner_session();
    const std::string bystander = owner_session();
    fixed.advance(1);
    Reply r = change_key(token, current, c.fresh, c.confirm);
    EXPECT_EQ(r.status(), c.status) << c.name << r.body();
    if (c.status != 200) {
      EXPECT_EQ(error_of(r), c.error) << c.name;
      continue;
    }
    EXPECT_EQ(r.body(), R"({"ok": true, "reauthRequired": true, "backupCreated": true})") << c.name;
    // Every owner session ends, the caller's included; the old key is refused, the new one signs in.
    EXPECT_EQ(owner_sessions(), 0u) << c.name;
    EXPECT_EQ(post({"/api/admin/tenants", Json::object(), bystander}).status(), 401) << c.name;
    EXPECT_EQ(owner_login(current).status(), 401) << c.name;
    current = security::normalize_access_code(c.fresh);
    EXPECT_EQ(owner_login(current).status(), 200) << c.name;
  }
  EXPECT_EQ(owner_login("١٢٣٤٥٦٧٨٩٠١٢").status(), 200);
  const auto rows = audit_rows();
  EXPECT_EQ(std::count(rows.begin(), rows.end(),
                       "owner owner_key_change - تم تغيير مفتاح المالك بنجاح وإلغاء جلسات المالك السابقة"),
            3);
  const std::string stored = *files::read(dir_ / ".tavek_owner_auth");
  EXPECT_TRUE(text::starts_with(stored, "pbkdf2_sha256$"));
  EXPECT_EQ(stored.find("123456789012"), std::string::npos);
}

TEST_F(OwnerRoutes, SixChangesKeepFiveBackups) {
  clock::FixedClock fixed(1'800'000'000);
  write_key_file("owner-key-number-0");
  configure({});
  for (int i = 1; i <= 6; ++i) {
    fixed.advance(1);
    const std::string key = "owner-key-number-" + std::to_string(i);
    Reply r = change_key(owner_session(), "owner-key-number-" + std::to_string(i - 1), key, key);
    ASSERT_EQ(r.status(), 200) << r.body();
  }
  EXPECT_EQ(backups(), 5u);
}

TEST_F(OwnerRoutes, CurrentKeyTestIsThrottled) {
  clock::FixedClock fixed(1'800'000'000);
  write_key_file("first-owner-key");
  configure({});
  const std::string token = owner_session();
  for (int i = 0; i < 4; ++i) {
    Reply r = change_key(token, "wrong", "second-owner-key", "second-owner-key");
    EXPECT_EQ(r.status(), 401);
    EXPECT_EQ(error_of(r), "مفتاح المالك الحالي غير صحيح");
  }
  Reply locked = change_key(token, "wrong", "second-owner-key", "second-owner-key");
  EXPECT_EQ(locked.body(),
            R"({"error": "تم إيقاف محاولات تغيير المفتاح مؤقتًا لمدة 10 دقائق", "retryAfter": 600})");
  Reply wait = change_key(token, "first-owner-key", "second-owner-key", "second-owner-key");
  EXPECT_EQ(wait.body(), R"({"error": "محاولات تحقق كثيرة. حاول بعد 600 ثانية", "retryAfter": 600})");
  const auto rows = audit_rows();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0],
            "security owner_key_change_failed - تم رفض محاولة تغيير مفتاح المالك لأن المفتاح الحالي غير صحيح "
            "من 127.0.0.1");
  // The sign-in keeps its own count.
  EXPECT_EQ(owner_login("first-owner-key").status(), 200);
  fixed.advance(600);
  EXPECT_EQ(change_key(token, "first-owner-key", "second-owner-key", "second-owner-key").status(), 200);
}

TEST_F(OwnerRoutes, Logout) {
  const std::string live = owner_session();
  const std::string other = owner_session();
  for (const std::string& token : {std::string(), std::string("dead"), live, live}) {
    Reply r = post({"/api/admin/logout", Json::object(), token});
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body(), R"({"ok": true})");
  }
  EXPECT_EQ(owner_sessions(), 1u);
  EXPECT_EQ(post({"/api/admin/tenants/1", Json::object(), other}).status(), 404);
  EXPECT_TRUE(audit_rows().empty());
}

}  // namespace
}  // namespace tavek::http
