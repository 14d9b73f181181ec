// The read routes behind a real listener: the health report and a gated institution read.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"
#include "server/config.h"
#include "server/security/sessions.h"
#include "tests/http/http_world.h"
#include "tests/http/raw_client.h"

namespace tavek::http {
namespace {

using tavek::testing::exchange;
using testing::HttpWorld;
using testing::LiveServer;

class ReadRoutesLive : public HttpWorld {
 protected:
  LiveServer server_;
};

TEST_F(ReadRoutesLive, HealthAndAGatedReadAnswerJson) {
  make_database(1);
  server::reset_run_time_state();
  auto health = exchange(server_.port(), "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(health.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(health.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(health.header("Content-Length"), std::to_string(health.body.size()));
  EXPECT_EQ(json::parse(health.body)["instanceId"], cfg().INSTANCE_ID);

  const std::string token = security::new_session(security::session_stores().client_sessions, 1,
                                                  server::CLIENT_SESSION_HOURS, server::CLIENT_IDLE_MINUTES);
  auto session = exchange(
      server_.port(),
      "GET /api/client/session HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token + "\r\n\r\n");
  EXPECT_EQ(session.status, 200);
  EXPECT_EQ(session.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(session.header("Cache-Control"), "no-store");
  Json s = json::parse(session.body);
  EXPECT_EQ(s["tenant"]["tenantCode"], "T1");
  EXPECT_EQ(s["revision"], 0);

  auto refused = exchange(server_.port(), "GET /api/client/session HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "{\"error\": \"انتهت جلسة الدخول\"}");
}

}  // namespace
}  // namespace tavek::http
