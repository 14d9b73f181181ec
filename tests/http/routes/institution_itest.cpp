// The institution's routes behind a real listener: the health report and a gated read, and the
// whole-document save with the real technician follow-up (plans of done orders move on, technicians
// who left lose their accounts and sessions, and the assigned technician's waiting alert poll wakes).
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/json_text.h"
#include "server/run_time_state.h"
#include "server/security/install_key.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "server/technicians/alerts.h"
#include "tests/http/http_world.h"
#include "tests/http/raw_client.h"

namespace tavek::http {
namespace {

using tavek::testing::exchange;
using testing::HttpWorld;
using testing::LiveServer;

// The listener is a member, so it is constructed with the fixture, ahead of SetUp and of the
// make_database call in the test body; the first request is sent after that call.
class InstitutionLive : public HttpWorld {
 protected:
  LiveServer server_;
};

TEST_F(InstitutionLive, HealthAndAGatedReadAnswerJson) {
  make_database(1);
  server::reset_run_time_state();
  auto health = exchange(server_.port(), "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(health.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(health.header("Content-Type"), "application/json; charset=utf-8");
  // The length is counted in bytes, as std::string::size() counts them, so a body with non-ASCII
  // text would have to match too.
  EXPECT_EQ(health.header("Content-Length"), std::to_string(health.body.size()));
  EXPECT_EQ(json::parse(health.body)["instanceId"], cfg().INSTANCE_ID);

  // The token is put straight into the session store, so the gated read is tested without going
  // through a sign-in route.
  const std::string token =
      security::new_session(security::session_stores().client_sessions, 1, security::CLIENT_SESSION_HOURS,
                            security::CLIENT_IDLE_MINUTES);
  auto session = exchange(
      server_.port(),
      "GET /api/client/session HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(session.header("Cache-Control"), "no-store");
  Json s = json::parse(session.body);
  EXPECT_EQ(s["tenant"]["tenantCode"], "T1");
  EXPECT_EQ(s["revision"], 0);

  // The same path without the Authorization header, which shows that the 200 above depended on the
  // token.
  auto refused = exchange(server_.port(), "GET /api/client/session HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\": \"انتهت جلسة الدخول\"}");
}

class DocumentSaveLive : public HttpWorld {
 protected:
  // The base fixture goes first, then the settings, then the cache reset: a key cached under
  // earlier settings must not outlive the new TAVEK_SECURITY_KEY. TearDown makes its own resets
  // before the base fixture is taken down.
  void SetUp() override {
    HttpWorld::SetUp();
    install({{"TAVEK_SECURITY_KEY", "document-save-itest"}});
    security::reset_security_key_cache();
    server::reset_run_time_state();
  }
  void TearDown() override {
    server::reset_run_time_state();
    security::reset_security_key_cache();
    HttpWorld::TearDown();
  }
};

// Built twice by the test, once as the stored state and once as the edited body. The order names
// its asset as the text "17" while the asset's id is the number 17, so the follow-up has to match
// ids across both types.
Json document() {
  Json data = store::empty_data("Tenant 1");
  data["techs"] = Json::array({{{"id", "t1"}, {"name", "الفني الأول"}, {"status", "active"}},
                               {{"id", "t2"}, {"name", "الفني الثاني"}, {"status", "active"}}});
  data["assets"] = Json::array({{{"id", 17},
                                 {"maintenancePlans",
                                  {{{"id", "PM-17-1"},
                                    {"frequency", "monthly"},
                                    {"nextDate", "2025-05-20"},
                                    {"status", "active"}}}}}});
  data["orders"] = Json::array({{{"id", 41},
                                 {"assetId", "17"},
                                 {"techId", "t1"},
                                 {"status", "progress"},
                                 {"preventivePlanId", "PM-17-1"},
                                 {"preventiveDueDate", "2025-04-30"}}});
  return data;
}

TEST_F(DocumentSaveLive, SaveRunsTheTechnicianFollowUp) {
  make_database(1);
  {
    // The inner scope ends this connection before the listener starts. The persist takes the
    // tenant from revision 0 to 1, which the save later sends as its baseRevision.
    store::Connection c = store::conn();
    Json stored = document();
    store::persist_normalized_data(c, 1, stored);
    for (const char* tech : {"t1", "t2"})
      c.execute(
          "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) "
          "VALUES(1,?,?,1,?)",
          Json::array({tech, "pbkdf2_sha256$1000$aa$bb", "2025-06-01T08:00:00"}));
    c.commit();
  }
  // t2's session is keyed by the pair of tenant and technician; the save has to find it by that
  // pair and drop it.
  const std::string leaving =
      security::new_session(security::session_stores().tech_sessions, Json::array({1, "t2"}), 24, 90);
  const std::string token =
      security::new_session(security::session_stores().client_sessions, 1, security::CLIENT_SESSION_HOURS,
                            security::CLIENT_IDLE_MINUTES);
  LiveServer live;
  // std::launch::async is needed: under the default policy the call could be deferred, and
  // wait_for below would then report deferred instead of ready.
  auto poll = std::async(std::launch::async, [] { return technicians::tech_alert_wait(1, "t1", 0, 20); });

  // t2 leaves, the preventive order is done, and t1 gets a new order.
  Json data = document();
  data["techs"].erase(1);
  data["orders"][0]["status"] = "done";
  data["orders"][0]["completedAt"] = "2025-05-02T10:00:00";
  data["orders"].push_back({{"id", 42}, {"techId", "t1"}, {"status", "open"}});
  const std::string body = json::compact(Json{{"data", data}, {"baseRevision", 1}});
  const auto r = exchange(
      live.port(), "PUT /api/client/data HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = json::parse(r.body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["revision"], 2);
  EXPECT_EQ(reply["documentSync"], Json({{"contracts", Json::array()}, {"customerReceipts", Json::array()}}));

  store::Connection c = store::conn();
  EXPECT_EQ(c.query("SELECT tech_id FROM technician_accounts WHERE tenant_id=1").size(), 1u);
  EXPECT_FALSE(security::session_stores().tech_sessions.contains(leaving));
  const Json saved = store::load_normalized_data(c, 1).data;
  const Json& plan = saved["assets"][0]["maintenancePlans"][0];
  EXPECT_EQ(plan["lastOrderId"], 41);
  // The monthly step counts from the order's due date: day 30 of April gives day 30 of May.
  // Counting from the completion on day 2 of May, or from the plan's old nextDate, would land in
  // June.
  EXPECT_EQ(plan["nextDate"], "2025-05-30");
  EXPECT_TRUE(saved["orders"][0].contains("preventiveAdvancedAt"));

  // The wait is bounded so that a poll that is not woken fails here; get() alone would block until
  // the poll returned.
  ASSERT_EQ(poll.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const Json woke = poll.get();
  ASSERT_TRUE(woke["event"].is_object()) << json::spaced(woke);
  EXPECT_EQ(woke["event"]["kind"], "assigned");
  EXPECT_EQ(woke["event"]["orderId"], "42");
}

}  // namespace
}  // namespace tavek::http
