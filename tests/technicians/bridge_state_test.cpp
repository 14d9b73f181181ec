// The bridge's runtime record, the credential and identity it takes from the provider, its status,
// its pause and the gateway address check.
#include "server/technicians/bridge_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "server/config.h"
#include "server/network/network_settings.h"
#include "server/run_time_state.h"
#include "server/technicians/gateway_credentials.h"

namespace tavek::technicians {
namespace {

using detail::tech_bridge_authority_context;
using detail::tech_bridge_runtime_snapshot;
using detail::tech_bridge_runtime_update;
using steady = std::chrono::steady_clock;

struct ScriptedProvider : TechGatewayCredentialProvider {
  std::string credential_answer;
  Json identity_answer = Json::object();
  bool credential_throws = false;
  bool identity_throws = false;
  int credential_reads = 0;
  int identity_reads = 0;
  std::string credential() override {
    ++credential_reads;
    if (credential_throws) throw std::runtime_error("credential store unavailable");
    return credential_answer;
  }
  Json identity() override {
    ++identity_reads;
    if (identity_throws) throw std::runtime_error("identity store unavailable");
    return identity_answer;
  }
};

class BridgeState : public ::testing::Test {
 protected:
  void SetUp() override {
    install("https://gateway.example.test");
    provider_ = std::make_shared<ScriptedProvider>();
    set_tech_gateway_credential_provider(provider_);
  }
  void TearDown() override { set_tech_gateway_credential_provider(nullptr); }
  void install(const std::string& url) {
    platform::Environment env{{"TAVEK_TECH_GATEWAY_URL", url}};
    server::install_config(server::ServerConfig::load(env, dir_.path()));
  }
  files::TempDir dir_{"tavek-bridge-"};
  std::shared_ptr<ScriptedProvider> provider_;
};

TEST_F(BridgeState, RecordStartsEmptyAndUpdatesOnlyItsOwnFields) {
  EXPECT_EQ(
      json::spaced(tech_bridge_runtime_snapshot()),
      "{\"token\": \"\", \"tenant\": {}, \"bridgeToken\": \"\", \"connected\": false, \"lastError\": \"\", "
      "\"lastRegisterAt\": \"\", \"lastPollAt\": \"\"}");
  Json before = tech_bridge_runtime_snapshot();
  tech_bridge_runtime_update({{"connected", true}});
  Json after = tech_bridge_runtime_snapshot();
  EXPECT_EQ(after["connected"], true);
  after["connected"] = false;
  EXPECT_EQ(after, before);
  tech_bridge_runtime_update({{"noSuchField", 1}, {"Connected", "x"}});
  EXPECT_EQ(tech_bridge_runtime_snapshot().size(), 7u);
  EXPECT_EQ(tech_bridge_runtime_snapshot()["connected"], true);
  // A snapshot is a copy.
  Json snap = tech_bridge_runtime_snapshot();
  tech_bridge_runtime_update({{"lastError", "later"}});
  EXPECT_EQ(snap["lastError"], "");
}

TEST_F(BridgeState, ContextAsksTheProviderOnlyForWhatTheRecordLacks) {
  // Nothing anywhere: nothing stored.
  auto [c0, i0] = tech_bridge_authority_context();
  EXPECT_EQ(c0, "");
  EXPECT_EQ(i0, Json::object());
  EXPECT_EQ(tech_bridge_runtime_snapshot()["token"], "");

  // A failing credential read counts as none.
  provider_->credential_throws = true;
  EXPECT_EQ(tech_bridge_authority_context().first, "");

  // A code without a UUID is not taken.
  provider_->credential_throws = false;
  provider_->credential_answer = "cred-1";
  provider_->identity_answer = {{"tenantCode", "TV-000001"}, {"tenantUuid", ""}};
  auto [c1, i1] = tech_bridge_authority_context();
  EXPECT_EQ(c1, "cred-1");
  EXPECT_EQ(i1, Json::object());
  EXPECT_EQ(tech_bridge_runtime_snapshot()["token"], "cred-1");

  // A complete identity is taken with its other members; once held, neither read happens again.
  provider_->identity_answer = {{"tenantCode", "TV-000001"}, {"tenantUuid", "u-1"}, {"region", "east"}};
  auto [c2, i2] = tech_bridge_authority_context();
  EXPECT_EQ(i2["region"], "east");
  int creds = provider_->credential_reads, ids = provider_->identity_reads;
  provider_->credential_answer = "cred-2";
  provider_->identity_answer = {{"tenantCode", "TV-000002"}, {"tenantUuid", "u-2"}};
  auto [c3, i3] = tech_bridge_authority_context();
  EXPECT_EQ(c3, "cred-1");
  EXPECT_EQ(i3["tenantCode"], "TV-000001");
  EXPECT_EQ(provider_->credential_reads, creds);
  EXPECT_EQ(provider_->identity_reads, ids);
}

TEST_F(BridgeState, AFailingIdentityReadFailsTheContextButNotTheStatus) {
  provider_->credential_answer = "cred-1";
  provider_->identity_throws = true;
  EXPECT_THROW(tech_bridge_authority_context(), std::runtime_error);
  Json s = tech_bridge_status();
  EXPECT_EQ(s["credentialReady"], true);
  EXPECT_EQ(s["tenantReady"], false);
  EXPECT_EQ(s["tenantCode"], "");
}

TEST_F(BridgeState, StatusShowsTheRecordWithItsCuts) {
  Json s = tech_bridge_status();
  EXPECT_EQ(json::spaced(s),
            "{\"configured\": true, \"enabled\": false, \"connected\": false, \"credentialReady\": false, "
            "\"tenantReady\": false, \"tenantCode\": \"\", \"lastRegisterAt\": \"\", \"lastPollAt\": \"\", "
            "\"lastError\": \"\"}");
  provider_->credential_answer = "cred-1";
  provider_->identity_answer = {{"tenantCode", std::string(40, 'C')}, {"tenantUuid", "u-1"}};
  tech_bridge_runtime_update({{"connected", true},
                              {"lastError", std::string(300, 'e')},
                              {"lastRegisterAt", "2025-06-10T14:05:09"},
                              {"lastPollAt", "2025-06-10T14:05:10"},
                              {"bridgeToken", "bridge-secret"}});
  s = tech_bridge_status();
  EXPECT_EQ(s["connected"], true);
  EXPECT_EQ(s["credentialReady"], true);
  EXPECT_EQ(s["tenantReady"], true);
  EXPECT_EQ(s["tenantCode"], std::string(32, 'C'));
  EXPECT_EQ(s["lastError"], std::string(240, 'e'));
  EXPECT_EQ(s["lastRegisterAt"], "2025-06-10T14:05:09");
  EXPECT_EQ(s["lastPollAt"], "2025-06-10T14:05:10");
  std::string text = json::spaced(s);
  EXPECT_EQ(text.find("cred-1"), std::string::npos);
  EXPECT_EQ(text.find("bridge-secret"), std::string::npos);

  install("");
  EXPECT_FALSE(tech_gateway_enabled());
  s = tech_bridge_status();
  EXPECT_EQ(s["configured"], false);
  EXPECT_EQ(s["enabled"], false);
}

TEST_F(BridgeState, WaitEndsAtOnceWhenWokenAndLeavesTheEventClear) {
  auto& wake = network::tech_bridge_wake();
  wake.set();
  auto start = steady::now();
  detail::tech_bridge_wait(30);
  EXPECT_LT(steady::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(wake.is_set());

  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    wake.set();
  });
  start = steady::now();
  detail::tech_bridge_wait(30);
  EXPECT_LT(steady::now() - start, std::chrono::seconds(5));
  waker.join();
  EXPECT_FALSE(wake.is_set());

  // Zero still pauses the shortest time rather than spinning.
  start = steady::now();
  detail::tech_bridge_wait(0);
  EXPECT_GE(steady::now() - start, std::chrono::milliseconds(190));
}

TEST(BridgeRunTimeState, AnInstalledConfigurationSetsTheSlotsAndTheRecord) {
  files::TempDir dir;
  server::install_config(server::ServerConfig::load({{"TAVEK_TECH_GATEWAY_MAX_INFLIGHT", "7"}}, dir.path()));
  EXPECT_EQ(server::config().BASE, dir.path());
  TechBridgeState& st = tech_bridge_state();
  EXPECT_EQ(st.slots.available(), 7);
  EXPECT_TRUE(st.runtime["tenant"].is_object());
  EXPECT_FALSE(st.runtime["connected"].get<bool>());
  st.slots.acquire();
  st.slots.release();
  EXPECT_THROW(st.slots.release(), std::logic_error);
}

TEST(BridgeGatewayAddress, OnlyHttpsOrPlainHttpToThisComputer) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://gateway.example.test", true},
      {"HTTPS://gateway.example.test/base", true},
      {"https://10.0.0.5:8443", true},
      {"http://localhost", true},
      {"http://localhost:9000/x", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080", true},
      {"http://192.168.1.10", false},
      {"http://gateway.example.test", false},
      {"http://127.0.0.1.evil.test", false},
      {"http://127.0.0.1@evil.test", false},
      {"gateway.example.test", false},
      {"ftp://127.0.0.1", false},
      {"http://[::1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::tech_gateway_http_allowed(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace tavek::technicians
