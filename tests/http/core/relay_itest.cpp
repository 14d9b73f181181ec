// Requests the technicians' bridge relays from the gateway reach the real handler as requests from
// outside the computer: the remote allow-list and the mobile-access switches apply to them, and
// they are throttled apart from the computer's own sign-ins. A marker that is not the process's own
// changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"
#include "server/network/network_settings.h"
#include "server/security/throttle.h"
#include "server/technicians/bridge_relay.h"
#include "tests/http/http_world.h"

namespace tavek::http {
namespace {

using technicians::RelayAnswer;
using technicians::tech_bridge_local_call;
using testing::HttpWorld;
using testing::LiveServer;

class RelayThroughHandler : public HttpWorld {
 protected:
  void SetUp() override {
    HttpWorld::SetUp();
    install({{"TAVEK_PORT", std::to_string(server_.port())}});
    make_database(2);
  }
  LiveServer server_;
};

TEST_F(RelayThroughHandler, RelayedRequestsAreRemote) {
  RelayAnswer off = tech_bridge_local_call({{"path", "/api/client/session"}});
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(json::parse(off.body)["error"], "هذا المسار متاح فقط على كمبيوتر المؤسسة");

  network::set_mobile_access(2, true);
  RelayAnswer on = tech_bridge_local_call({{"path", "/api/client/session"}});
  EXPECT_EQ(on.status, 401);
  EXPECT_EQ(json::parse(on.body)["error"], "انتهت جلسة الدخول");
  RelayAnswer unknown = tech_bridge_local_call({{"path", "/api/tech/no-such-route"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.content_type, "application/json; charset=utf-8");
}

TEST_F(RelayThroughHandler, OnlyTheProcessMarkerFromALoopbackPeerCounts) {
  const std::string marker = technicians::tech_bridge_relay_marker();
  struct Case {
    std::string marker, peer;
    bool relayed;
  } cases[] = {
      {marker, "127.0.0.1", true}, {"wrong", "127.0.0.1", false},   {marker + "0", "127.0.0.1", false},
      {"", "127.0.0.1", false},    {marker, "192.168.1.30", false},
  };
  for (const auto& c : cases) {
    Request r = make("GET", "/owner", {{"Host", "127.0.0.1:8765"}, {"X-Tavek-Relay", c.marker}}, c.peer);
    Reply reply;
    Handler h(r, reply);
    EXPECT_EQ(h.is_relayed_request(), c.relayed) << c.marker << " " << c.peer;
    EXPECT_EQ(h.is_local_request(), c.peer == "127.0.0.1" && !c.relayed) << c.marker;
    EXPECT_EQ(security::client_ip(h.view()), c.relayed ? "relay" : c.peer);
    // The owner's page is for this computer only.
    EXPECT_EQ(run(r).status(), c.peer == "127.0.0.1" && !c.relayed ? 200 : 403) << c.marker;
  }
}

}  // namespace
}  // namespace tavek::http
