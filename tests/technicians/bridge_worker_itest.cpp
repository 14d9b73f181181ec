// The bridge worker against the stand-in gateway over HTTPS and a recording stand-in of the server's
// own port: registration and polling on the wire, each pause and its wake, every kind of gateway
// fault ending in a new registration, the pacing of a gateway that answers at once, and the request
// slots as back-pressure.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "server/config.h"
#include "server/network/network_settings.h"
#include "server/run_time_state.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "server/technicians/bridge_state.h"
#include "server/technicians/bridge_worker.h"
#include "tests/support/program_world.h"
#include "tests/technicians/bridge_worker_world.h"
#include "tests/technicians/tech_world.h"

namespace tavek::technicians {
namespace {

using namespace std::chrono_literals;
using fakes::FakeGateway;
using fakes::Fault;
using testing::BridgeWorkerWorld;
using testing::ConsoleLine;
using testing::eventually;

FakeGateway::Options plain() {
  FakeGateway::Options o;
  o.tls = false;
  return o;
}

Fault answer(int status, std::string body) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

Fault once(Fault f) {
  f.times = 1;
  return f;
}

std::string text_of(const Json& record, const char* name) { return record.value(name, std::string()); }

// Threads of this process whose name is the worker's (request threads share its first 15 bytes).
int relay_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "tavek-tech-rela" ? 1 : 0;
  }
  return n;
}

class BridgeWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_utc();
    install();
    store::init_db();
    store::Connection c = store::conn();
    c.execute(
        "INSERT INTO tenants(id,tenant_code,name,created_at) "
        "VALUES(1,'TV-000001','مؤسسة','2025-01-01T00:00:00')");
    c.commit();
    network::set_mobile_access(1, true);
    network::tech_bridge_wake().clear();
  }
  void TearDown() override {
    rig_.stop();
    store::close_keepalive_connection();
  }

  // The configuration with the world's gateway (or none) and a fresh bridge state.
  void install(platform::Environment extra = {}, bool gateway = true) {
    platform::Environment env = gateway ? rig_.environment(extra) : extra;
    env["TAVEK_PORT"] = std::to_string(local_->port());
    server::install_config(server::ServerConfig::load(env, dir_.path()));
    server::reset_run_time_state();
  }
  // The request of `path` that the gateway saw first, failing when it saw none.
  fakes::Recorded first(const std::string& path) {
    auto all = rig_.gateway->requests_to(path);
    EXPECT_FALSE(all.empty()) << path;
    return all.empty() ? fakes::Recorded{} : all.front();
  }
  Json answer_of(std::future<Json>& f, std::chrono::seconds timeout = 10s) {
    if (f.wait_for(timeout) != std::future_status::ready) return Json("no answer");
    return f.get();
  }

  files::TempDir dir_{"tavek-bridge-worker-"};
  clock::FixedClock clock_{testing::kNow};
  std::unique_ptr<FakeGateway> local_ = std::make_unique<FakeGateway>(plain());
  BridgeWorkerWorld rig_;
};

TEST_F(BridgeWorkerTest, RegistersPollsAndAnswersARelayedRequest) {
  Fault ok = answer(200, "{\"ok\": true, \"name\": \"فني\"}");
  ok.content_type = "application/json; charset=utf-8";
  local_->script("/api/tech/session", ok);
  rig_.start();
  ASSERT_TRUE(rig_.gateway->wait_for("/bridge/poll", 1, 10s));

  auto reg = first("/bridge/register");
  EXPECT_EQ(reg.method, "POST");
  EXPECT_EQ(reg.body, "{\"instanceId\": \"" + server::config().INSTANCE_ID +
                          "\", \"build\": \"RC2.11.16\", \"tenantCode\": \"TV-000001\", \"tenantUuid\": "
                          "\"0b6f3c2e-tenant-1\"}");
  EXPECT_EQ(reg.header("Authorization"), "Bearer gateway-credential-1");
  EXPECT_EQ(reg.header("Content-Type"), "application/json");
  EXPECT_EQ(reg.header("Accept"), "application/json");
  EXPECT_EQ(reg.header("User-Agent"), "TavekPro-TechBridge-RC2.11.16");
  auto poll = first("/bridge/poll");
  EXPECT_EQ(poll.target, "/bridge/poll?wait=4");
  EXPECT_EQ(poll.header("Authorization"), "Bearer bridge-token-1");
  EXPECT_FALSE(poll.header("Content-Type"));
  Json rec = rig_.record();
  EXPECT_EQ(text_of(rec, "bridgeToken"), "bridge-token-1");
  EXPECT_EQ(rec["connected"], true);
  EXPECT_EQ(text_of(rec, "lastError"), "");
  EXPECT_EQ(text_of(rec, "lastRegisterAt"), testing::kNowIso);

  auto f = rig_.gateway->submit({{"requestId", "r-1"},
                                 {"method", "get"},
                                 {"path", "/api/tech/session"},
                                 {"authorization", "Bearer phone-1"}});
  EXPECT_EQ(json::spaced(answer_of(f)),
            json::spaced({{"requestId", "r-1"},
                          {"status", 200},
                          {"contentType", "application/json; charset=utf-8"},
                          {"bodyBase64", encoding::base64_encode("{\"ok\": true, \"name\": \"فني\"}")}}));
  auto responded = first("/bridge/respond");
  EXPECT_EQ(responded.header("Authorization"), "Bearer bridge-token-1");
  auto relayed = local_->requests_to("/api/tech/session");
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].header("Authorization"), "Bearer phone-1");
  rec = rig_.record();
  EXPECT_EQ(text_of(rec, "lastPollAt"), testing::kNowIso);
  EXPECT_EQ(rec["connected"], true);

  auto anonymous = rig_.gateway->submit({{"path", "/api/tech/nothing-here"}});
  Json a = answer_of(anonymous);
  EXPECT_EQ(a["requestId"], "");
  EXPECT_EQ(a["status"], 404);

  // A queued update marked live-only is refused by the replay itself, and that refusal is posted.
  Json body = {{"status", "done"}, {"liveRequired", true}};
  auto queued = rig_.gateway->submit({{"requestId", "q-1"},
                                      {"method", "PUT"},
                                      {"path", "/api/tech/orders/41"},
                                      {"technicianNumber", "7"},
                                      {"bodyBase64", encoding::base64_encode(json::compact(body))},
                                      {"offlineQueued", true}});
  Json q = answer_of(queued);
  EXPECT_EQ(q["status"], 409);
  EXPECT_EQ(
      json::parse(*encoding::base64_decode_skipping(q["bodyBase64"].get<std::string>()))["liveRequired"],
      true);
  EXPECT_TRUE(local_->requests_to("/api/tech/orders/41").empty());
  EXPECT_TRUE(rig_.console().empty());
}

TEST_F(BridgeWorkerTest, EachMissingNeedPausesUntilAWakeEndsIt) {
  // No gateway address: no thread at all, nothing sent anywhere.
  install({}, false);
  rig_.start();
  EXPECT_FALSE(rig_.worker);
  EXPECT_EQ(relay_threads(), 0);
  EXPECT_TRUE(rig_.gateway->requests().empty());

  struct Case {
    const char* name;
    std::function<void()> take_away;
    std::string reason;
    std::function<void()> wake;
  } cases[] = {
      {"mobile access off", [] { network::set_mobile_access(1, false); }, kBridgeMobileAccessOff,
       [] { network::set_mobile_access(1, true); }},
      {"no credential", [this] { rig_.provider->set_credential(""); }, kBridgeNoCredential,
       [this] {
         rig_.provider->set_credential("gateway-credential-1");
         network::tech_bridge_wake().set();
       }},
      {"identity without its UUID",
       [this] {
         rig_.provider->set_identity({{"tenantCode", "TV-000001"}});
       },
       kBridgeNoIdentity,
       [this] {
         rig_.provider->set_identity({{"tenantCode", "TV-000001"}, {"tenantUuid", "0b6f3c2e-tenant-1"}});
         network::tech_bridge_wake().set();
       }},
  };
  for (const Case& c : cases) {
    rig_.gateway = std::make_unique<FakeGateway>();
    install();
    c.take_away();
    network::tech_bridge_wake().clear();
    // Far longer than the test waits: only the wake can end the pause.
    rig_.start(60);
    ASSERT_TRUE(eventually([&] { return text_of(rig_.record(), "lastError") == c.reason; })) << c.name;
    Json rec = rig_.record();
    EXPECT_EQ(rec["connected"], false) << c.name;
    EXPECT_EQ(text_of(rec, "bridgeToken"), "") << c.name;
    EXPECT_TRUE(rig_.gateway->requests().empty()) << c.name;
    EXPECT_TRUE(rig_.console().empty()) << c.name;

    c.wake();
    EXPECT_TRUE(rig_.gateway->wait_for("/bridge/register", 1, 5s)) << c.name;
    EXPECT_TRUE(eventually([&] { return rig_.record()["connected"] == true; })) << c.name;
    rig_.stop();
  }
}

struct FaultCase {
  const char* name;
  // Scripts the gateway (or replaces it) before the worker starts.
  std::function<void(BridgeWorkerWorld&)> arrange;
  // The expected lastError; empty: any text, for the client's or parser's own.
  std::string error;
  // Puts things right again once the failure was seen, so the next registration succeeds.
  std::function<void(BridgeWorkerWorld&)> mend = [](BridgeWorkerWorld&) {};
  // The failing call reached the gateway's handlers.
  bool seen = true;
};

class BridgeWorkerFaults : public BridgeWorkerTest {
 protected:
  void run(const FaultCase& c) {
    SCOPED_TRACE(c.name);
    rig_.stop();
    rig_.gateway = std::make_unique<FakeGateway>();
    c.arrange(rig_);
    install(fixed_url_.empty() ? platform::Environment{}
                               : platform::Environment{{"TAVEK_TECH_GATEWAY_URL", fixed_url_}});
    rig_.start();
    ASSERT_TRUE(eventually([&] { return !rig_.console().empty(); }, 30));
    const ConsoleLine line = rig_.console().front();
    const std::string error = text_of(line.record, "lastError");
    if (!c.error.empty()) {
      EXPECT_EQ(error, text::cut(c.error, 240));
    }
    EXPECT_FALSE(error.empty());
    EXPECT_LE(text::length(error), 240u);
    EXPECT_EQ(line.record["connected"], false);
    EXPECT_EQ(text_of(line.record, "bridgeToken"), "");
    EXPECT_EQ(line.text, "Tech relay: reconnecting (" + text::cut(error, 180) + ")");

    c.mend(rig_);
    auto registrations = [&] {
      std::size_t n = 0;
      for (const auto& r : rig_.gateway->requests())
        n += r.path == "/bridge/register" && r.at > line.at ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(eventually([&] { return registrations() >= 1; }, 20));
    // After the failure the worker's first word to the gateway is a registration: never a poll
    // with the token it dropped.
    for (const auto& r : rig_.gateway->requests()) {
      if (r.at <= line.at || r.path == "/bridge/notify") continue;
      EXPECT_EQ(r.path, "/bridge/register");
      break;
    }
    if (!c.seen) {
      for (const auto& r : rig_.gateway->requests()) EXPECT_GT(r.at, line.at) << r.target;
    }
  }
  std::string fixed_url_;
};

TEST_F(BridgeWorkerFaults, EachFaultBacksOffAndRegistersAgain) {
  const std::string long_error = std::string(150, 'x') + std::string(200, 'e') + "عربي";
  std::unique_ptr<FakeGateway> elsewhere;
  const FaultCase cases[] = {
      {"register without a token",
       [](BridgeWorkerWorld& r) { r.gateway->script("/bridge/register", once(answer(200, "{}"))); },
       kBridgeNoToken},
      {"token null",
       [](BridgeWorkerWorld& r) {
         r.gateway->script("/bridge/register", once(answer(200, "{\"bridgeToken\": null}")));
       },
       kBridgeNoToken},
      {"register refused with a long error",
       [&](BridgeWorkerWorld& r) {
         r.gateway->script("/bridge/register", once(answer(401, json::spaced({{"error", long_error}}))));
       },
       long_error},
      {"poll refused after a registration",
       [](BridgeWorkerWorld& r) {
         r.gateway->script("/bridge/poll", once(answer(401, "{\"error\": \"bridge token expired\"}")));
       },
       "bridge token expired"},
      {"invalid UTF-8",
       [](BridgeWorkerWorld& r) {
         r.gateway->script("/bridge/register", once(answer(200, "{\"bridgeToken\": \"\xff\"}")));
       },
       "the gateway's answer is not valid UTF-8"},
      {"not JSON",
       [](BridgeWorkerWorld& r) {
         r.gateway->script("/bridge/register", once(answer(200, "<html>ok</html>")));
       },
       ""},
      {"21 MiB poll reply",
       [](BridgeWorkerWorld& r) {
         r.gateway->script("/bridge/poll", once(answer(200, "{\"pad\": \"" + std::string(21u << 20, 'a') +
                                                                "\", \"request\": null}")));
       },
       ""},
      {"600 KiB failure body",
       [](BridgeWorkerWorld& r) {
         r.gateway->script("/bridge/register",
                           once(answer(500, "{\"error\": \"" + std::string(600u << 10, 'e') + "\"}")));
       },
       "HTTP 500"},
      {"redirect",
       [&](BridgeWorkerWorld& r) {
         elsewhere = std::make_unique<FakeGateway>();
         Fault f = answer(302, "");
         f.headers = {{"Location", elsewhere->url() + "/bridge/register"}};
         r.gateway->script("/bridge/register", once(f));
       },
       "HTTP 302"},
      {"request not an object",
       [](BridgeWorkerWorld& r) {
         r.gateway->script("/bridge/poll", once(answer(200, "{\"request\": [1, 2]}")));
       },
       kBridgeRequestNotObject},
      {"identity read fails", [](BridgeWorkerWorld& r) { r.provider->set_identity_fails(true); },
       "identity store unreadable", [](BridgeWorkerWorld& r) { r.provider->set_identity_fails(false); },
       false},
  };
  for (const FaultCase& c : cases) {
    run(c);
    EXPECT_EQ(technicians::tech_bridge_state().slots.available(), 6) << c.name;
  }
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->requests().empty());
}

// The failing gateway sits on a fixed port; the mend puts a sound one there in its place.
TEST_F(BridgeWorkerFaults, UnreachableAndUntrustedGateways) {
  const int port = tavek::testing::free_port();
  auto on_port = [port](std::optional<tavek::testing::CertPair> cert = std::nullopt) {
    FakeGateway::Options o;
    o.port = port;
    o.cert = std::move(cert);
    return std::make_unique<FakeGateway>(o);
  };
  auto sound_again = [&](BridgeWorkerWorld& r) {
    if (r.gateway) {
      EXPECT_TRUE(r.gateway->requests().empty()) << "the failing gateway's handlers saw a request";
    }
    r.gateway.reset();
    r.gateway = on_port();
  };
  const FaultCase cases[] = {
      {"gateway down, then up", [](BridgeWorkerWorld& r) { r.gateway.reset(); }, "", sound_again},
      {"untrusted CA",
       [&](BridgeWorkerWorld& r) { r.gateway = on_port(tavek::testing::TestCa::shared().untrusted); }, "",
       sound_again},
      {"certificate for another name",
       [&](BridgeWorkerWorld& r) { r.gateway = on_port(tavek::testing::TestCa::shared().other_name); }, "",
       sound_again},
  };
  for (const FaultCase& c : cases) {
    fixed_url_ = "https://127.0.0.1:" + std::to_string(port);
    run(c);
  }
}

TEST_F(BridgeWorkerFaults, StalledGatewaysTimeOut) {
  const FaultCase cases[] = {
      {"poll held past its wait and 8 s",
       [](BridgeWorkerWorld& r) {
         Fault held = answer(200, "{}");
         held.delay_ms = 14000;
         r.gateway->script("/bridge/poll", once(held));
       },
       "Operation timed out: no data moved for 12000 milliseconds"},
      {"registration reply stalled mid-body",
       [](BridgeWorkerWorld& r) {
         Fault stalled = answer(200, "{\"bridgeToken\": \"never-complete\"}");
         stalled.stall_after = 10;
         stalled.stall_ms = 12000;
         r.gateway->script("/bridge/register", once(stalled));
       },
       "Operation timed out: no data moved for 8000 milliseconds"},
  };
  for (const FaultCase& c : cases) run(c);
}

// Gaps between successive requests to a path, in seconds.
std::vector<double> gaps(const std::vector<fakes::Recorded>& requests) {
  std::vector<double> out;
  for (std::size_t i = 1; i < requests.size(); ++i)
    out.push_back(std::chrono::duration<double>(requests[i].at - requests[i - 1].at).count());
  return out;
}

TEST_F(BridgeWorkerTest, NoHotLoopOnInstantAnswers) {
  // A gateway that answers every poll at once, ignoring its wait.
  rig_.gateway->script("/bridge/poll", answer(200, "{}"));
  rig_.start(0.25, 1);
  ASSERT_TRUE(rig_.gateway->wait_for("/bridge/poll", 4, 10s));
  for (double g : gaps(rig_.gateway->requests_to("/bridge/poll"))) EXPECT_GE(g, 0.95);
  EXPECT_EQ(rig_.record()["connected"], true);
  rig_.stop();

  // Failures are the pause apart: short here, and once with the real five seconds.
  for (double pause : {0.3, 5.0}) {
    rig_.gateway = std::make_unique<FakeGateway>();
    rig_.gateway->script("/bridge/register", answer(503, "{\"error\": \"maintenance\"}"));
    install();
    rig_.start(pause);
    ASSERT_TRUE(rig_.gateway->wait_for("/bridge/register", pause < 1 ? 4 : 2, 15s)) << pause;
    for (double g : gaps(rig_.gateway->requests_to("/bridge/register"))) EXPECT_GE(g, pause - 0.05) << pause;
    rig_.stop();
  }
}

TEST_F(BridgeWorkerTest, SlotsHoldBackThePollAndComeBack) {
  Fault held = answer(200, "{\"held\": true}");
  held.hold = "held";
  local_->script("/api/tech/held", held);
  rig_.start();
  ASSERT_TRUE(rig_.gateway->wait_for("/bridge/poll", 1, 10s));
  auto& slots = technicians::tech_bridge_state().slots;

  std::vector<std::future<Json>> answers;
  for (int i = 0; i < 6; ++i)
    answers.push_back(
        rig_.gateway->submit({{"requestId", "h" + std::to_string(i)}, {"path", "/api/tech/held"}}));
  ASSERT_TRUE(local_->wait_held("held", 6, 10s));
  EXPECT_EQ(slots.available(), 0);
  // The seventh is polled, then waits for a slot; meanwhile nothing is polled.
  auto seventh = rig_.gateway->submit({{"requestId", "s7"}, {"path", "/api/tech/seventh"}});
  ASSERT_TRUE(
      eventually([&] { return rig_.gateway->requests().size() > 0 && rig_.count("/bridge/poll") >= 7; }));
  const std::size_t polls = rig_.count("/bridge/poll");
  EXPECT_EQ(seventh.wait_for(1s), std::future_status::timeout);
  EXPECT_EQ(rig_.count("/bridge/poll"), polls);
  EXPECT_TRUE(local_->requests_to("/api/tech/seventh").empty());

  local_->release("held", 1);
  EXPECT_EQ(answer_of(seventh)["status"], 404);
  local_->release("held", 5);
  for (auto& a : answers) EXPECT_EQ(answer_of(a)["status"], 200);
  ASSERT_TRUE(eventually([&] { return slots.available() == 6; }));

  // A local run that raises: no answer, the slot comes back.
  Json queued = {{"requestId", "q-raise"},        {"method", "PUT"},
                 {"path", "/api/tech/orders/41"}, {"technicianNumber", "7"},
                 {"offlineQueued", true},         {"bodyBase64", encoding::base64_encode("[1]")}};
  auto raised = rig_.gateway->submit(queued);
  ASSERT_TRUE(eventually(
      [&] { return text::starts_with(text_of(rig_.record(), "lastError"), kBridgeRequestPrefix); }));
  EXPECT_EQ(raised.wait_for(300ms), std::future_status::timeout);
  EXPECT_TRUE(eventually([&] { return slots.available() == 6; }));

  // An answer the gateway refuses to take: recorded, not sent again, the slot comes back.
  rig_.gateway->script("/bridge/respond", once(answer(500, "{\"error\": \"respond refused\"}")));
  auto refused = rig_.gateway->submit({{"requestId", "r-refused"}, {"path", "/api/tech/x"}});
  ASSERT_TRUE(
      eventually([&] { return text_of(rig_.record(), "lastError") == "طلب Relay: respond refused"; }));
  EXPECT_TRUE(eventually([&] { return slots.available() == 6; }));
  EXPECT_EQ(rig_.count("/bridge/respond"), 8u);

  // A request thread that outlives a new registration answers with the token it was given.
  auto late = rig_.gateway->submit({{"requestId", "late"}, {"path", "/api/tech/held"}});
  ASSERT_TRUE(local_->wait_held("held", 1, 10s));
  rig_.gateway->script("/bridge/poll", once(answer(500, "{\"error\": \"poll lost\"}")));
  // Ends the poll in progress, so the scripted one comes next.
  auto nudge = rig_.gateway->submit({{"requestId", "nudge"}, {"path", "/api/tech/x"}});
  answer_of(nudge);
  ASSERT_TRUE(rig_.gateway->wait_for("/bridge/register", 2, 10s));
  ASSERT_TRUE(eventually([&] { return text_of(rig_.record(), "bridgeToken") == "bridge-token-2"; }));
  local_->release("held", 1);
  EXPECT_EQ(answer_of(late)["status"], 200);
  auto responses = rig_.gateway->requests_to("/bridge/respond");
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses.back().header("Authorization"), "Bearer bridge-token-1");
}

}  // namespace
}  // namespace tavek::technicians
