// The built server with the gateway settings in its environment and an institution whose mobile
// access is on: it registers with the stand-in gateway, relays what the phones send (answered by its
// own router, or refused by the relay before anything reaches the router), recovers from a gateway
// that was down at start, and ends cleanly on SIGTERM in the middle of a held poll.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/http_client.h"
#include "base/json_text.h"
#include "server/config.h"
#include "server/network/network_settings.h"
#include "server/request_line.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "tests/fakes/gateway/fake_gateway.h"
#include "tests/support/program_world.h"
#include "tests/support/test_ca.h"

namespace tavek::testing {
namespace {

using namespace std::chrono_literals;
using fakes::FakeGateway;

const std::string kBannerEnd = "Press Ctrl+C to stop the local server.\n" + std::string(68, '=') + "\n";

class BridgeProgram : public ::testing::Test {
 protected:
  // The environment of the start, and an institution with mobile access on in its database.
  std::map<std::string, std::string> prepare(const std::string& gateway_url) {
    auto env = folder_.environment(port_);
    env["TAVEK_TECH_GATEWAY_URL"] = gateway_url;
    env["TAVEK_TECH_GATEWAY_CA_FILE"] = TestCa::shared().ca_file.string();
    env["TAVEK_TECH_GATEWAY_POLL_SECONDS"] = "4";
    env["TAVEK_TECH_GATEWAY_TOKEN"] = "gateway-credential-1";
    env["TAVEK_TECH_GATEWAY_TENANT_CODE"] = "TV-000001";
    env["TAVEK_TECH_GATEWAY_TENANT_UUID"] = "0b6f3c2e-tenant-1";
    server::install_config(server::ServerConfig::load(env, folder_.path()));
    store::init_db();
    {
      store::Connection c = store::conn();
      c.execute(
          "INSERT INTO tenants(id,tenant_code,name,created_at) "
          "VALUES(1,'TV-000001','مؤسسة','2026-01-01T00:00:00')");
      c.commit();
    }
    network::set_mobile_access(1, true);
    store::close_keepalive_connection();
    return env;
  }

  static Json answer_of(std::future<Json>& f) {
    if (f.wait_for(15s) != std::future_status::ready) return Json("no answer");
    return f.get();
  }
  static Json body_of(const Json& response) {
    auto bytes = encoding::base64_decode_skipping(response.value("bodyBase64", std::string()));
    return bytes ? json::parse(*bytes) : Json();
  }

  // SIGTERM while the gateway holds the worker's poll: status 0 within 3 s, nothing sent after.
  static void stop_during_a_held_poll(ServerProcess& p, FakeGateway& gateway) {
    const std::size_t polls = gateway.requests_to("/bridge/poll").size();
    ASSERT_TRUE(gateway.wait_for("/bridge/poll", polls + 1, 10s));
    const std::size_t seen = gateway.requests().size();
    const auto asked = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(3000), 0) << p.out() << p.err();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(gateway.requests().size(), seen);
  }

  ProgramFolder folder_;
  const std::uint16_t port_ = free_port();
};

TEST_F(BridgeProgram, RegistersRelaysAndStopsDuringAHeldPoll) {
  FakeGateway gateway;
  ServerProcess p(folder_, prepare(gateway.url()));
  ASSERT_TRUE(p.wait_for_output(kBannerEnd)) << p.out() << p.err();
  ASSERT_TRUE(gateway.wait_for("/bridge/poll", 1, 20s)) << p.out() << p.err();
  auto reg = gateway.requests_to("/bridge/register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].header("Authorization"), "Bearer gateway-credential-1");
  EXPECT_NE(reg[0].body.find("\"tenantCode\": \"TV-000001\", \"tenantUuid\": \"0b6f3c2e-tenant-1\""),
            std::string::npos);

  auto unknown = gateway.submit({{"requestId", "u-1"}, {"path", "/api/tech/no-such-route"}});
  Json a = answer_of(unknown);
  EXPECT_EQ(a["status"], 404) << p.out();
  EXPECT_EQ(a["contentType"], "application/json; charset=utf-8");
  EXPECT_TRUE(body_of(a).contains("error"));

  auto owner = gateway.submit({{"requestId", "o-1"}, {"path", "/api/admin/settings"}});
  Json b = answer_of(owner);
  EXPECT_EQ(b["status"], 403);
  EXPECT_EQ(body_of(b), Json({{"error", "مسار relay غير مسموح"}}));

  stop_during_a_held_poll(p, gateway);
  EXPECT_NE(p.out().find("\"GET /api/tech/no-such-route HTTP/1.1\" 404"), std::string::npos) << p.out();
  EXPECT_EQ(p.out().find("/api/admin/"), std::string::npos) << p.out();
}

// A relayed order action with an id of any length leaves the server answering: the relay's list
// matches it in one pass, the route answers what fits the listener's request line, and the relay
// refuses what does not.
TEST_F(BridgeProgram, RelayedLongIdsAreAnsweredAndTheServerStaysUp) {
  FakeGateway gateway;
  ServerProcess p(folder_, prepare(gateway.url()));
  ASSERT_TRUE(p.wait_for_output(kBannerEnd)) << p.out() << p.err();
  ASSERT_TRUE(gateway.wait_for("/bridge/poll", 1, 20s)) << p.out() << p.err();

  const std::string prefix = "/api/client/orders/", suffix = "/assignment-action";
  const std::size_t fits = server::MAX_REQUEST_LINE - std::string("POST  HTTP/1.1").size();
  struct Case {
    std::size_t path_length;
    int status;
    std::string error;
  } cases[] = {
      {prefix.size() + suffix.size() + 24000, 401, "الرجاء تسجيل الدخول"},
      {fits, 401, "الرجاء تسجيل الدخول"},
      {fits + 1, 403, "مسار relay غير مسموح"},
      {prefix.size() + suffix.size() + 100000, 403, "مسار relay غير مسموح"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path =
        prefix + std::string(c.path_length - prefix.size() - suffix.size(), '7') + suffix;
    auto answer = gateway.submit({{"requestId", "long-" + std::to_string(++n)},
                                  {"method", "POST"},
                                  {"path", path},
                                  {"bodyBase64", encoding::base64_encode("{}")}});
    // The access log line of each relayed request holds its whole path: the console is read while
    // the answer is awaited, or the full pipe would hold the server up.
    for (int i = 0; i < 150 && answer.wait_for(0s) != std::future_status::ready; ++i)
      p.wait_for_output("\x01", 100);
    Json a = answer_of(answer);
    ASSERT_TRUE(a.is_object()) << c.path_length << " " << p.err().substr(0, 3000);
    EXPECT_EQ(a["status"], c.status) << c.path_length;
    EXPECT_EQ(body_of(a), Json({{"error", c.error}})) << c.path_length;
  }
  http_client::Request health;
  health.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/health";
  health.proxy = http_client::Proxy::None;
  EXPECT_EQ(http_client::perform(health).status, 200) << p.err().substr(0, 2000);
  stop_during_a_held_poll(p, gateway);
}

TEST_F(BridgeProgram, AGatewayDownAtStartIsReachedOnceItIsUp) {
  const int gateway_port = free_port();
  ServerProcess p(folder_, prepare("https://127.0.0.1:" + std::to_string(gateway_port)));
  ASSERT_TRUE(p.wait_for_output("Tech relay: reconnecting (", 20000)) << p.out() << p.err();
  FakeGateway::Options o;
  o.port = gateway_port;
  FakeGateway gateway(o);
  // The pause after a failure is five seconds.
  ASSERT_TRUE(gateway.wait_for("/bridge/register", 1, 12s)) << p.out();
  stop_during_a_held_poll(p, gateway);
}

}  // namespace
}  // namespace tavek::testing
