// The PUT table and the institution's whole-document save route, on requests built in memory over a
// temporary program folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_text.h"
#include "server/config.h"
#include "server/security/install_key.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/tenant_data.h"
#include "tests/http/http_world.h"

namespace tavek::http {
namespace {

using testing::HttpWorld;

// Sends PUT requests through the server's request handling without a socket and checks which test
// rejects a request first, how document saves count revisions, and how technician and tenant paths
// are read. Sessions are created directly in the session stores, and client and owner sessions
// live in separate ones. A fixed clock makes expiry exact. Replies are compared with literal
// bodies, then the database is read to see whether anything was written. The tables lean on the
// order of the server's checks, so many rows contain two faults and expect the answer to the
// earlier one.
constexpr const char* kUnknown = R"({"error": "API غير موجود"})";
constexpr const char* kLogin = R"({"error": "الرجاء تسجيل الدخول"})";
constexpr const char* kBadJson = R"({"error": "صيغة JSON غير صحيحة"})";
constexpr const char* kBadData = R"({"error": "بيانات المؤسسة غير صحيحة"})";

// Gives each test a fresh database with tenant 1 and a known security key. The clock is a member,
// so it is already in place when SetUp runs.
class PutRoutes : public HttpWorld {
 protected:
  void SetUp() override {
    HttpWorld::SetUp();
    install({{"TAVEK_SECURITY_KEY", "put-routes-test"}});
    server::reset_run_time_state();
    // The key is cached in the process, so a value left by an earlier test must go before this
    // folder's setting can take effect.
    security::reset_security_key_cache();
    make_database(1);
  }
  void TearDown() override {
    // Cleared again on the way out so that later tests in the same process do not inherit this
    // key.
    security::reset_security_key_cache();
    HttpWorld::TearDown();
  }

  // Skips the login route and does not ask whether the tenant exists, which lets a test hold a
  // session for a missing tenant.
  static std::string client_token(std::int64_t tenant_id) {
    return security::new_session(security::session_stores().client_sessions, tenant_id,
                                 server::CLIENT_SESSION_HOURS, server::CLIENT_IDLE_MINUTES);
  }
  // An empty token means no Authorization header at all, not an empty one. Content-Length is taken
  // from the body in bytes, so Arabic text is counted correctly.
  static Reply put(const std::string& target, const std::string& body, const std::string& token = "") {
    std::vector<Header> headers = {{"Host", "localhost"}, {"Content-Length", std::to_string(body.size())}};
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    return run(make("PUT", target, headers, "127.0.0.1", body));
  }
  // Reads the stored revision of tenant 1 and not a reply, so it shows whether a save really
  // happened.
  static std::int64_t stored_revision() {
    store::Connection c = store::conn();
    return store::load_normalized_data(c, 1).revision;
  }

  clock::FixedClock clock_{1749564309.0};
};

TEST_F(PutRoutes, FrameAnswersBeforeAnyRoute) {
  const std::string token = client_token(1);
  // Not sent until the clock has moved, so its idle time runs from its creation.
  const std::string expiring = client_token(1);
  struct Case {
    const char* label;
    const char* path;
    std::string body;
    bool with_session;
    int status;
    std::string reply;
  };
  const std::string save = R"({"data": {}})";
  // Together the rows pin the order: broken JSON is refused even on an unknown path, a missing
  // session is reported before a body that is not an object, and that before missing data. The row
  // with baseRevision 3 and no data gets the data error, not a conflict, although the stored
  // revision is 0.
  const std::vector<Case> cases = {
      {"trailing slash", "/api/client/data/", save, true, 404, kUnknown},
      {"longer name", "/api/client/datax", save, true, 404, kUnknown},
      {"prefix without its slash", "/api/client/tech-accounts", save, true, 404, kUnknown},
      {"unknown path, malformed body", "/api/nothing/here", "{\"data\":", false, 400, kBadJson},
      {"no session", "/api/client/data", save, false, 401, kLogin},
      {"no session, body not looked at", "/api/client/data", "[1, 2]", false, 401, kLogin},
      {"no data", "/api/client/data", R"({"baseRevision": 3})", true, 400, kBadData},
      {"data a list", "/api/client/data", R"({"data": [1]})", true, 400, kBadData},
      {"body an array", "/api/client/data", "[1, 2]", true, 400, kBadJson},
      {"body a number", "/api/client/data", "5", true, 400, kBadJson},
      {"body null", "/api/client/data", "null", true, 400, kBadJson},
  };
  for (const Case& c : cases) {
    const Reply r = put(c.path, c.body, c.with_session ? token : "");
    EXPECT_EQ(r.status(), c.status) << c.label;
    EXPECT_EQ(r.body(), c.reply) << c.label;
  }
  // None of the refusals above may have written, so the revision is still the initial one.
  EXPECT_EQ(stored_revision(), 0);

  // An expired session is no session.
  clock_.advance(server::CLIENT_IDLE_MINUTES * 60 + 1);
  const Reply late = put("/api/client/data", save, expiring);
  EXPECT_EQ(late.status(), 401);
  EXPECT_EQ(late.body(), kLogin);
}

TEST_F(PutRoutes, DataSaveAndConflict) {
  const std::string token = client_token(1);
  const std::string data = json::compact(store::empty_data("Tenant 1"));

  // Without a baseRevision the save is accepted unconditionally, and the revision goes from 0 to
  // 1.
  const Reply saved = put("/api/client/data", R"({"data": )" + data + "}", token);
  ASSERT_EQ(saved.status(), 200) << saved.body();
  const Json reply = json::parse(saved.body());
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["revision"], 1);
  EXPECT_EQ(reply["storage"], "normalized-multitenant");

  // A revision sent as text works like a number: "1" matches the stored 1, and the save moves it
  // to 2.
  const Reply again = put("/api/client/data", R"({"baseRevision": "1", "data": )" + data + "}", token);
  EXPECT_EQ(again.status(), 200) << again.body();

  // Text that is no number counts as a mismatch, not as an absent revision. It therefore gets the
  // conflict answer instead of overwriting, and the reply names revision 2 so the client can
  // reload.
  const Reply stale = put("/api/client/data", R"({"baseRevision": "abc", "data": )" + data + "}", token);
  EXPECT_EQ(stale.status(), 409);
  EXPECT_EQ(
      stale.body(),
      R"({"error": "تم تعديل بيانات المؤسسة من جلسة أخرى. تم إيقاف الحفظ لمنع الكتابة فوق التغييرات.", )"
      R"("latestRevision": 2})");
  EXPECT_EQ(stored_revision(), 2);

  // The tenant row gone: the session still passes the gate, the save finds no tenant.
  const std::string orphan = client_token(9);
  const Reply missing = put("/api/client/data", R"({"data": )" + data + "}", orphan);
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), R"({"error": "المؤسسة غير موجودة"})");
}

TEST_F(PutRoutes, TechnicianAccountAndTenantEditRoutes) {
  // Setting a technician's access code derives a password hash, so a low iteration count keeps the
  // test quick. The configuration is copied, changed and installed whole.
  server::ServerConfig cheap = server::config();
  cheap.PBKDF2_ITERATIONS = 1000;
  server::install_config(std::move(cheap));
  {
    // The block closes this connection, with its work committed, before the first request is
    // handled. Tenants 2 to 7 join tenant 1, so 7 is a real id and 99 is not.
    store::Connection c = store::conn();
    for (int id = 2; id <= 7; ++id)
      c.execute("INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(?,?,?,?)",
                Json::array({id, "T" + std::to_string(id), "Tenant", "2026-01-01T00:00:00"}));
    Json data = store::empty_data("Tenant 1");
    // The technician must be in the tenant's saved data, because the account route answers 404 for
    // an id it does not find there.
    data["techs"] = Json::array({{{"id", "t1"}, {"name", "سالم"}, {"status", "active"}}});
    store::persist_normalized_data(c, 1, data);
    c.commit();
  }
  const std::string client = client_token(1);
  const std::string owner = security::new_session(security::session_stores().admin_sessions, "owner",
                                                  server::ADMIN_SESSION_HOURS, server::ADMIN_IDLE_MINUTES);
  const std::string bad_id = R"({"error": "معرف المؤسسة غير صحيح"})";
  const std::string phone = R"({"phone": "0500000007"})";
  const std::string password = R"({"enabled": true, "accessCode": "abcd1234"})";
  struct Case {
    const char* label;
    const char* path;
    std::string body;
    std::string token;
    int status;
    std::string error;  // "" for a success
  };
  // The two routes read paths differently: the technician route takes the last piece, so x/t1
  // means t1, while the tenant route refuses 7/x. 07 is read as 7, and a number above
  // 9223372036854775807 is a bad id and not an unknown tenant. The session is tested before the
  // id, so "abc" under a client token gives 401.
  const std::vector<Case> cases = {
      {"no institution session", "/api/client/tech-accounts/t1", password, "", 401, kLogin},
      {"owner is no institution", "/api/client/tech-accounts/t1", password, owner, 401, kLogin},
      {"unknown technician", "/api/client/tech-accounts/t9", R"({"accessCode": "x"})", client, 404,
       R"({"error": "الفني غير موجود"})"},
      {"technician body not an object", "/api/client/tech-accounts/t1", "[1]", client, 400, kBadJson},
      {"technician by the last piece", "/api/client/tech-accounts/x/t1", password, client, 200, ""},
      {"no owner session, id not read", "/api/admin/tenants/abc", phone, client, 401,
       R"({"error": "دخول المالك مطلوب"})"},
      {"letters", "/api/admin/tenants/abc", phone, owner, 400, bad_id},
      {"leading zero", "/api/admin/tenants/07", phone, owner, 200, ""},
      {"unknown", "/api/admin/tenants/99", phone, owner, 404, R"({"error": "المؤسسة غير موجودة"})"},
      {"beyond 64 bits", "/api/admin/tenants/12345678901234567890", phone, owner, 400, bad_id},
      {"no id", "/api/admin/tenants/", phone, owner, 400, bad_id},
      {"last piece not the fourth", "/api/admin/tenants/7/x", phone, owner, 400, bad_id},
      {"tenant body not an object", "/api/admin/tenants/7", "5", owner, 400, kBadJson},
  };
  for (const Case& c : cases) {
    const Reply r = put(c.path, c.body, c.token);
    EXPECT_EQ(r.status(), c.status) << c.label << " " << r.body();
    // Success bodies are not compared here. The two accepted requests are proved by the rows read
    // after the loop.
    if (!c.error.empty()) {
      EXPECT_EQ(r.body(), c.error) << c.label;
    }
  }
  store::Connection c = store::conn();
  // Only the "07" request succeeded among the tenant edits, so the phone number shows that it
  // reached tenant 7.
  EXPECT_EQ(c.query_one("SELECT phone FROM tenants WHERE id=7")->at("phone"), "0500000007");
  // One account row, created by the x/t1 request, since the other technician requests were
  // refused.
  EXPECT_EQ(c.query_one("SELECT COUNT(*) AS n FROM technician_accounts WHERE tenant_id=1 AND tech_id='t1'")
                ->at("n"),
            1);
}

}  // namespace
}  // namespace tavek::http
