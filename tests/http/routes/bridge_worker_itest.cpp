// The bridge worker in front of the real handler: queued offline updates reach the order route
// through the replay and its refusals are what the gateway gets back; and the institution's
// mobile-access switch, turned off while a poll is held, lets that poll finish, refuses the request
// it brought, and then keeps the bridge paused until the switch is on again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/encoding.h"
#include "base/json_text.h"
#include "server/network/network_settings.h"
#include "server/run_time_state.h"
#include "server/security/install_key.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "server/technicians/bridge_worker.h"
#include "server/technicians/tech_sessions.h"
#include "tests/http/http_world.h"
#include "tests/technicians/bridge_worker_world.h"
#include "tests/technicians/order_update_world.h"

namespace tavek::http {
namespace {

using namespace std::chrono_literals;
using fakes::Fault;
using technicians::testing::BridgeWorkerWorld;
using technicians::testing::eventually;
using technicians::testing::order_update_document;
using technicians::testing::order_version;
using technicians::testing::seed_order_update_world;
using testing::HttpWorld;
using testing::LiveServer;

// Runs the bridge worker between a scripted gateway and a live server, and judges what comes back
// to the gateway. A test submits a request to the gateway, the worker polls it out and passes it
// to the server, and the answer arrives in a future that answer_of() waits on. rig_.record() shows
// the worker's own state alongside. This constant is the stored access code whose fingerprint
// queued() sends.
constexpr const char* kStoredCode = "pbkdf2_sha256$1000$aa$bb";

// A body that cannot be decoded gives a null value, so the caller's comparison fails and not this
// helper.
Json body_of(const Json& response) {
  auto bytes = encoding::base64_decode_skipping(response.value("bodyBase64", std::string()));
  return bytes ? json::parse(*bytes) : Json();
}

// The wait is bounded because get() alone would block the test run if the worker never answered.
Json answer_of(std::future<Json>& f) {
  if (f.wait_for(15s) != std::future_status::ready) return Json("no answer");
  return f.get();
}

class BridgeWorkerThroughHandler : public HttpWorld {
 protected:
  void SetUp() override {
    HttpWorld::SetUp();
    // live_ is already listening here, so the worker can be given its real port.
    platform::Environment env = rig_.environment(
        {{"TAVEK_SECURITY_KEY", "bridge-worker-itest"}, {"TAVEK_PORT", std::to_string(live_.port())}});
    install(env);
    // Reset after the environment is installed, so that a key cached by an earlier test is not
    // used with this one's setting.
    security::reset_security_key_cache();
    server::reset_run_time_state();
    make_database(1);
    store::Connection c = store::conn();
    c.execute("UPDATE tenants SET tenant_code='TV-000001' WHERE id=1");
    c.commit();
    Json doc = order_update_document();
    // Stored with leading zeros, while queued() sends plain 7, so both forms of the number meet in
    // these tests.
    doc["techs"][0]["techNumber"] = "00007";
    seed_order_update_world(c, 1, doc);
    network::set_mobile_access(1, true);
    network::tech_bridge_wake().clear();
  }
  void TearDown() override {
    // The worker stops before the state and key it works with are reset.
    rig_.stop();
    server::reset_run_time_state();
    security::reset_security_key_cache();
    HttpWorld::TearDown();
  }

  static Json queued(Json body) {
    store::Connection c = store::conn();
    // Read at the time of the call, so a refusal is not caused by an outdated version.
    body["technicianAccessVersion"] = order_version(c, 1, "41");
    body["status"] = "done";
    return {{"requestId", "q-1"},
            {"method", "PUT"},
            {"path", "/api/tech/orders/41"},
            {"technicianNumber", "7"},
            {"bodyBase64", encoding::base64_encode(json::compact(body))},
            {"credentialFingerprint", technicians::tech_credential_fingerprint(kStoredCode)},
            {"offlineQueued", true}};
  }

  // Declared before rig_, so it is destroyed after it.
  LiveServer live_;
  BridgeWorkerWorld rig_;
};

TEST_F(BridgeWorkerThroughHandler, QueuedUpdatesGetTheRefusalsOfTheRouteAndTheReplay) {
  rig_.start();
  auto plain = rig_.gateway->submit(queued(Json::object()));
  Json a = answer_of(plain);
  EXPECT_EQ(a["requestId"], "q-1");
  EXPECT_EQ(a["status"], 428) << json::spaced(body_of(a));

  // An update that demands a live connection contradicts offlineQueued, hence the 409.
  Json live = queued({{"liveRequired", true}});
  live["requestId"] = "q-2";
  auto live_only = rig_.gateway->submit(live);
  Json b = answer_of(live_only);
  EXPECT_EQ(b["status"], 409);
  EXPECT_EQ(b["contentType"], "application/json; charset=utf-8");
  EXPECT_EQ(body_of(b)["liveRequired"], true);
  // A refused update is a normal answer and not an error of the worker.
  EXPECT_EQ(rig_.record().value("lastError", std::string()), "");
}

TEST_F(BridgeWorkerThroughHandler, MobileAccessOffDuringAHeldPoll) {
  // The first poll is held and then served normally, so it can bring back a request submitted in
  // the meantime.
  Fault held;
  held.hold = "poll";
  held.then_serve = true;
  held.times = 1;
  rig_.gateway->script("/bridge/poll", held);
  rig_.start(60);
  // The poll must be held before the switch goes off; otherwise the worker could pause without
  // polling.
  ASSERT_TRUE(rig_.gateway->wait_held("poll", 1, 10s));

  auto phone = rig_.gateway->submit({{"requestId", "p-1"}, {"path", "/api/tech/session"}});
  network::set_mobile_access(1, false);
  rig_.gateway->release("poll");
  Json a = answer_of(phone);
  EXPECT_EQ(a["status"], 403) << json::spaced(body_of(a));
  ASSERT_TRUE(eventually([&] {
    return rig_.record().value("lastError", std::string()) == technicians::kBridgeMobileAccessOff;
  }));
  EXPECT_EQ(rig_.record()["connected"], false);
  // The token is dropped, so resuming takes a new registration, which is why they are counted
  // next.
  EXPECT_EQ(rig_.record().value("bridgeToken", std::string()), "");
  const std::size_t registrations = rig_.count("/bridge/register");

  network::set_mobile_access(1, true);
  EXPECT_TRUE(rig_.gateway->wait_for("/bridge/register", registrations + 1, 5s));
  EXPECT_TRUE(eventually([&] { return rig_.record()["connected"] == true; }));
  EXPECT_TRUE(rig_.console().empty());
}

}  // namespace
}  // namespace tavek::http
