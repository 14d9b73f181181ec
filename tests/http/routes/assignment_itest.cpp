// The assignment action over real sockets: one action whose alert reaches the technician's poll,
// and one refused on the public host while the institution's own switch is off.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json_text.h"
#include "server/network/network_settings.h"
#include "server/technicians/alerts.h"
#include "tests/http/assignment_world.h"
#include "tests/http/raw_client.h"

namespace tavek::http {
namespace {

using tavek::testing::exchange;
using testing::AssignmentWorld;
using testing::LiveServer;

// Sends hand-written HTTP requests to a running server and checks both the answer and what it left
// behind. A test first settles configuration, session and switches, then calls start(), because
// call() needs the port of the live server. call() posts one action with token_ as the bearer and
// a Host header chosen by the test, which is how one test speaks as localhost and the other as the
// public host.
class AssignmentOverSockets : public AssignmentWorld {
 protected:
  void SetUp() override {
    AssignmentWorld::SetUp();
    // The real publisher: the alert must reach the technician's store.
    technicians::assignment_alert_publisher() = saved_;
  }
  void TearDown() override {
    // The live server is destroyed before the base fixture takes down the world it was started in.
    server_.reset();
    AssignmentWorld::TearDown();
  }
  void start() { server_ = std::make_unique<LiveServer>(); }
  tavek::testing::RawReply call(const std::string& order, const Json& body, const std::string& host) {
    const std::string text = json::spaced(body);
    // Content-Length counts bytes, and an Arabic letter takes two in UTF-8, so it must come from
    // the serialized string.
    const std::string request =
        "POST /api/client/orders/" + order + "/assignment-action HTTP/1.1\r\nHost: " + host +
        "\r\nAuthorization: Bearer " + token_ + "\r\nContent-Type: application/json\r\n" +
        "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    return exchange(server_->port(), request);
  }
  std::unique_ptr<LiveServer> server_;
};

TEST_F(AssignmentOverSockets, ReassignAlertsTheNewTechnician) {
  start();
  auto r = call("O1", {{"action", "reassign"}, {"reason", "سبب واضح"}, {"toTechId", "t2"}}, "localhost");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(json::parse(r.body)["order"]["techId"], "t2");
  // Reading as t2 through the poll's own function proves the alert was published; a 200 alone
  // would not.
  const Json got = technicians::tech_alert_wait(1, "t2", 0, 0);
  ASSERT_FALSE(got["event"].is_null()) << json::spaced(got);
  EXPECT_EQ(got["event"]["kind"], "reassigned");
  EXPECT_EQ(got["event"]["orderId"], "O1");
}

TEST_F(AssignmentOverSockets, PublicHostNeedsTheInstitutionsOwnSwitch) {
  configure({{"TAVEK_PUBLIC_URL", "https://portal.example.com"}});
  token_ = client_session(1);  // a new configuration starts without sessions
  network::set_mobile_access(2, true);
  start();
  // Taken after the set-up, so a difference can come from the refused request alone.
  const std::string before = footprint();
  auto r = call("O1", {{"action", "withdraw"}, {"reason", "سبب واضح"}}, "portal.example.com");
  EXPECT_EQ(r.status, 403) << r.raw;
  EXPECT_EQ(r.body, R"({"error": "هذا المسار متاح فقط على كمبيوتر المؤسسة"})");
  EXPECT_EQ(footprint(), before);
}

}  // namespace
}  // namespace tavek::http
