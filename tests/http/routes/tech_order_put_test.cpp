// The technician's order update through the PUT table, on requests built in memory: every refusal in
// the order the route checks them, each writing nothing, and a failure before the commit that
// answers 500 and leaves every table as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_text.h"
#include "server/network/network_settings.h"
#include "server/run_time_state.h"
#include "server/security/install_key.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "tests/http/http_world.h"
#include "tests/technicians/order_update_world.h"

namespace tavek::http {
namespace {

using technicians::testing::order_version;
using technicians::testing::seed_order_update_world;
using technicians::testing::written_state;
using testing::HttpWorld;

// Host and peer of a request that comes from another device on the local network. The table below
// sends this Host with any peer other than 127.0.0.1.
constexpr const char* kLanHost = "192.168.1.20:8765";
constexpr const char* kLanPeer = "192.168.1.50";

// Each test gets a fresh database with seeded orders for tenant 1. The run-time state and the
// cached security key belong to the process, not to a test, so both are reset on the way in and on
// the way out.
class TechOrderPut : public HttpWorld {
 protected:
  void SetUp() override {
    HttpWorld::SetUp();
    // The key is installed before its cache is reset, so a key cached by an earlier test is not
    // carried into this one.
    install({{"TAVEK_SECURITY_KEY", "tech-order-put-test"}});
    server::reset_run_time_state();
    security::reset_security_key_cache();
    // Local times must not depend on the machine's zone. tzset() makes the C library take up the
    // changed TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    make_database(2);
    store::Connection c = store::conn();
    seed_order_update_world(c, 1);
  }
  void TearDown() override {
    server::reset_run_time_state();
    security::reset_security_key_cache();
    HttpWorld::TearDown();
  }

  // Puts a session straight into the technicians' store, its value the pair [tenant, technician],
  // so these tests need no password sign-in.
  static std::string tech_token(std::int64_t tenant, const std::string& tech) {
    return security::new_session(security::session_stores().tech_sessions, Json::array({tenant, tech}), 24,
                                 90);
  }
  // Content-Length counts bytes, as size() does, which matters for Arabic text in UTF-8. An empty
  // token sends no Authorization header at all.
  static Reply put(const std::string& order, const std::string& body, const std::string& token,
                   const std::string& peer = "127.0.0.1", const std::string& host = "localhost") {
    std::vector<Header> headers = {{"Host", host}, {"Content-Length", std::to_string(body.size())}};
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    return run(make("PUT", "/api/tech/orders/" + order, headers, peer, body));
  }
  // Reads the version as it stands at the moment of the call.
  static std::string version(const std::string& order) {
    store::Connection c = store::conn();
    return order_version(c, 1, order);
  }
  // A snapshot of tenant 1's written tables; comparing two of them shows whether a request wrote
  // anything.
  static Json state() {
    store::Connection c = store::conn();
    return written_state(c, 1);
  }

  // 2025-06-10 14:05:09 UTC. As a member it is in force before SetUp runs, so seeding and requests
  // see the same moment.
  clock::FixedClock clock_{1749564309.0};
};

// The extra text goes inside the object after the version, so it must start with a comma:
// live("v", R"(, "status": "done")") gives {"liveRequired": true, "technicianAccessVersion": "v",
// "status": "done"}.
std::string live(const std::string& version, const std::string& extra = "") {
  return R"({"liveRequired": true, "technicianAccessVersion": ")" + version + "\"" + extra + "}";
}

TEST_F(TechOrderPut, RefusalsInCheckOrderWriteNothing) {
  // Tenant 2's switch lets network requests through to the route, so the other-device case is
  // refused there by tenant 1's own switch.
  network::set_mobile_access(2, true);
  const std::string t1 = tech_token(1, "t1");
  const std::string t3 = tech_token(1, "t3");
  // Read once, before the loop. Reseeding must therefore give order 41 the same version again, or
  // the operation id cases would answer 409 instead of 400.
  const std::string v41 = version("41");
  const std::string unavailable = R"({"error": "حساب الفني غير متاح"})";
  // The answer to a liveRequired that is missing, false, 0, empty text or an empty list. The case
  // with 0 carries the right version and is still refused, so the value has to count as true, not
  // merely be present.
  const std::string active428 =
      R"({"error": "هذا الإجراء يحتاج اتصالًا حيًا بكمبيوتر المؤسسة", "refreshRequired": true, "accessState": "active"})";
  // "abc" fails by its length; "abcd efgh" and "abcd/efgh" are long enough and fail by one
  // character.
  const std::string bad_operation = R"({"error": "معرف عملية المزامنة غير صالح"})";
  struct Case {
    const char* label;
    std::function<void(store::Connection&)> before;
    std::string token, order, body, peer;
    int status;
    std::string reply;
  };
  const auto none = [](store::Connection&) {};
  const std::string local = "127.0.0.1";
  // Several cases break more than one rule, and the reply shows which check comes first. Order 42
  // is sent with "{}", which on order 41 answers 428, yet it answers 409: the assignment is
  // checked before liveRequired. Order 43 carries a valid version and operation id, so its
  // cancelled state alone refuses it.
  const std::vector<Case> cases = {
      {"no session", none, "", "41", live(v41), local, 401, R"({"error": "الرجاء تسجيل دخول الفني"})"},
      {"another device, this tenant's mobile access off", none, t1, "41", live(v41), kLanPeer, 403,
       R"({"error": "تم إيقاف دخول الفني من الشبكة لهذه المؤسسة"})"},
      {"account disabled",
       [](store::Connection& c) { c.execute("UPDATE technician_accounts SET enabled=0 WHERE tech_id='t1'"); },
       t1, "41", live(v41), local, 401, unavailable},
      {"technician not active", none, t3, "41", live(v41), local, 401, unavailable},
      {"tenant row gone",
       [](store::Connection& c) {
         // Only the row: its data stays, as after a failed removal.
         c.execute("PRAGMA foreign_keys=OFF");
         c.execute("DELETE FROM tenants WHERE id=1");
       },
       t1, "41", live(v41), local, 401, unavailable},
      {"unknown order", none, t1, "99", live(v41), local, 404,
       R"({"error": "أمر العمل غير موجود", "refreshRequired": true})"},
      {"cancelled order with valid version and operation id", none, t1, "43",
       live(version("43"), R"(, "clientOperationId": "op-cancel-0001")"), local, 409,
       R"({"error": "ألغت المؤسسة أمر العمل؛ أصبح للعرض فقط ولا يمكن تعديله", "refreshRequired": true, "accessState": "cancelled"})"},
      {"another technician's order, no liveRequired", none, t1, "42", "{}", local, 409,
       R"({"error": "تم سحب أمر العمل أو إسناده لفني آخر؛ أصبح للعرض فقط", "refreshRequired": true, "accessState": "withdrawn"})"},
      {"liveRequired missing", none, t1, "41", "{}", local, 428, active428},
      {"liveRequired false", none, t1, "41", R"({"liveRequired": false})", local, 428, active428},
      {"liveRequired 0", none, t1, "41", R"({"liveRequired": 0, "technicianAccessVersion": ")" + v41 + "\"}",
       local, 428, active428},
      {"liveRequired empty text", none, t1, "41", R"({"liveRequired": ""})", local, 428, active428},
      {"liveRequired empty list", none, t1, "41", R"({"liveRequired": []})", local, 428, active428},
      {"liveRequired true without version", none, t1, "41", R"({"liveRequired": true})", local, 428,
       R"({"error": "حدّث أمر العمل قبل التنفيذ لتأكيد الإسناد الحالي", "refreshRequired": true, "accessState": "active"})"},
      {"wrong version", none, t1, "41", live(v41 + "x"), local, 409,
       R"({"error": "تغير إسناد أمر العمل منذ فتحه؛ تم إيقاف الإجراء لحماية السجل", "refreshRequired": true, "accessState": "withdrawn"})"},
      {"operation id too short", none, t1, "41", live(v41, R"(, "clientOperationId": "abc")"), local, 400,
       bad_operation},
      {"operation id with a blank", none, t1, "41", live(v41, R"(, "clientOperationId": "abcd efgh")"), local,
       400, bad_operation},
      {"operation id with a slash", none, t1, "41", live(v41, R"(, "clientOperationId": "abcd/efgh")"), local,
       400, bad_operation},
      {"pending reassignment", none, t1, "44", live(version("44"), R"(, "status": "done")"), local, 409,
       R"({"error": "طلب إعادة الإسناد معلّق لدى المؤسسة. هذا الأمر للقراءة فقط حتى يتم قبول الطلب أو رفضه.", )"
       R"("refreshRequired": true, "accessState": "reassignment_pending", "reassignmentReason": "الموقع بعيد"})"},
      {"body a JSON array", none, t1, "41", "[1, 2]", local, 400, R"({"error": "صيغة JSON غير صحيحة"})"},
  };
  for (const Case& k : cases) {
    {
      // The block ends the connection before the request, which then sees the case's change as
      // committed data.
      store::Connection c = store::conn();
      k.before(c);
      c.commit();
    }
    // Taken after the case's own change, so that change is not mistaken for a write by the route.
    const Json before = state();
    const Reply r = put(k.order, k.body, k.token, k.peer, k.peer == local ? "localhost" : kLanHost);
    EXPECT_EQ(r.status(), k.status) << k.label;
    EXPECT_EQ(r.body(), k.reply) << k.label;
    EXPECT_EQ(state(), before) << k.label;
    store::Connection c = store::conn();
    // Puts the tenant row back for the case that deleted it; in the others the row exists and OR
    // IGNORE leaves it alone.
    c.execute(
        "INSERT OR IGNORE INTO tenants(id,tenant_code,name,created_at) VALUES(1,'T1','Tenant "
        "1','2026-01-01T00:00:00')");
    c.commit();
    // Undoes what the case changed, such as the disabled account, so the next case starts from the
    // same data.
    seed_order_update_world(c, 1);
  }

  // With its own switch on, the same device is served.
  network::set_mobile_access(1, true);
  // The token from the start of the test still works, so none of the refusals ended the session.
  const Reply lan = put("41", live(version("41")), t1, kLanPeer, kLanHost);
  EXPECT_EQ(lan.status(), 200) << lan.body();
}

TEST_F(TechOrderPut, FailureBeforeTheCommitAnswers500AndKeepsEveryTable) {
  const std::string t1 = tech_token(1, "t1");
  const std::string body =
      live(version("41"), R"(, "status": "done", "resultNotes": "تم", "clientOperationId": "op-crash-0001")");
  for (const char* table : {"audit", "technician_offline_operations"}) {
    {
      store::Connection c = store::conn();
      // RAISE(ABORT) undoes just the failing statement and leaves the transaction open with its
      // earlier writes. An unchanged state afterwards therefore shows that the route rolled the
      // rest back itself.
      c.executescript(std::string("CREATE TRIGGER refuse_write BEFORE INSERT ON ") + table +
                      " BEGIN SELECT RAISE(ABORT, 'disk refused'); END;");
    }
    const Json before = state();
    const Reply r = put("41", body, t1);
    EXPECT_EQ(r.status(), 500) << table;
    const Json reply = json::parse(r.body());
    const std::string prefix = "حدث خطأ داخلي. رقم التتبع: ";
    // rfind with position 0 can match at the very start or nowhere, so this is a starts-with test.
    EXPECT_EQ(reply["error"].get<std::string>().rfind(prefix, 0), 0u) << r.body();
    // Both sizes are in bytes: the tracking number after the prefix takes exactly 10.
    EXPECT_EQ(reply["error"].get<std::string>().size(), prefix.size() + 10) << r.body();
    EXPECT_EQ(state(), before) << table;
    store::Connection c = store::conn();
    // The next pass creates a trigger of the same name, which would fail while this one exists.
    c.executescript("DROP TRIGGER refuse_write;");
  }
  // The same operation id as in the two failed tries. Had either left it recorded, this request
  // would be taken for a repeat and not applied.
  const Reply applied = put("41", body, t1);
  ASSERT_EQ(applied.status(), 200) << applied.body();
  // A repeat with the same operation id answers the first reply again, and the counts below show
  // that it added no second audit or operation row.
  const Reply again = put("41", body, t1);
  EXPECT_EQ(again.body(), applied.body());
  store::Connection c = store::conn();
  EXPECT_EQ(c.query("SELECT 1 FROM audit WHERE tenant_id=1 AND action='tech_order_update'").size(), 1u);
  EXPECT_EQ(c.query("SELECT 1 FROM technician_offline_operations WHERE tenant_id=1").size(), 1u);
  EXPECT_EQ(json::parse(applied.body())["revision"], 2);
}

}  // namespace
}  // namespace tavek::http
