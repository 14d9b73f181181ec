#pragma once
// What every bridge worker test runs on: the stand-in gateway over HTTPS with the tests' CA, a
// credential provider the test can change, the worker with short pauses and a console the test
// reads (each line with the runtime record as it stood when the line was written), and a stop that
// waits for the worker thread and for every request slot to come back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "server/config.h"
#include "server/technicians/bridge_state.h"
#include "server/technicians/bridge_worker.h"
#include "server/technicians/gateway_credentials.h"
#include "tests/fakes/gateway/fake_gateway.h"
#include "tests/support/test_ca.h"

namespace tavek::technicians::testing {

using Clock = std::chrono::steady_clock;

class TestProvider : public TechGatewayCredentialProvider {
 public:
  std::string credential() override {
    std::lock_guard<std::mutex> l(m_);
    return credential_;
  }
  Json identity() override {
    std::lock_guard<std::mutex> l(m_);
    if (identity_fails_) throw std::runtime_error("identity store unreadable");
    return identity_;
  }
  void set_credential(std::string c) {
    std::lock_guard<std::mutex> l(m_);
    credential_ = std::move(c);
  }
  void set_identity(Json i) {
    std::lock_guard<std::mutex> l(m_);
    identity_ = std::move(i);
  }
  void set_identity_fails(bool fails) {
    std::lock_guard<std::mutex> l(m_);
    identity_fails_ = fails;
  }

 private:
  std::mutex m_;
  std::string credential_ = "gateway-credential-1";
  Json identity_ = {{"tenantCode", "TV-000001"}, {"tenantUuid", "0b6f3c2e-tenant-1"}};
  bool identity_fails_ = false;
};

struct ConsoleLine {
  std::string text;
  Json record;  // the runtime record when the line was written
  Clock::time_point at;
};

// Polls `done` every 10 ms until it holds or `seconds` pass.
inline bool eventually(const std::function<bool()>& done, double seconds = 10) {
  auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class BridgeWorkerWorld {
 public:
  BridgeWorkerWorld() { set_tech_gateway_credential_provider(provider); }
  ~BridgeWorkerWorld() {
    stop();
    set_tech_gateway_credential_provider(nullptr);
  }

  // The gateway settings of a test: this world's gateway (or the address in `extra`), the test CA, a
  // 4 s poll and 6 slots.
  platform::Environment environment(platform::Environment extra = {}) const {
    platform::Environment env{
        {"TAVEK_TECH_GATEWAY_URL", gateway ? gateway->url() : std::string()},
        {"TAVEK_TECH_GATEWAY_CA_FILE", tavek::testing::TestCa::shared().ca_file.string()},
        {"TAVEK_TECH_GATEWAY_POLL_SECONDS", "4"},
        {"TAVEK_TECH_GATEWAY_MAX_INFLIGHT", "6"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }

  // Starts the worker with a fresh console.
  void start(double pause_seconds = 0.25, double quick_poll_seconds = 1) {
    {
      std::lock_guard<std::mutex> l(m_);
      lines_.clear();
    }
    TechBridgeWorkerOptions o;
    o.pause_seconds = pause_seconds;
    o.quick_poll_seconds = quick_poll_seconds;
    o.console = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(m_);
      lines_.push_back({line, detail::tech_bridge_runtime_snapshot(), Clock::now()});
    };
    worker = start_tech_bridge_worker(o);
  }

  // Stops the worker and waits for its thread and for all request slots.
  void stop() {
    if (!worker) return;
    stop_tech_bridge_worker(&*worker, 5);
    EXPECT_TRUE(worker->wait_for_end(0)) << "the worker outlived its stop";
    auto& slots = technicians::tech_bridge_state().slots;
    const int all = static_cast<int>(server::config().TECH_GATEWAY_MAX_INFLIGHT);
    EXPECT_TRUE(eventually([&] { return slots.available() == all; }, 30)) << "request slots still held";
    worker.reset();
  }

  std::vector<ConsoleLine> console() const {
    std::lock_guard<std::mutex> l(m_);
    return lines_;
  }
  static Json record() { return detail::tech_bridge_runtime_snapshot(); }
  std::size_t count(const std::string& path) const { return gateway->requests_to(path).size(); }

  std::shared_ptr<TestProvider> provider = std::make_shared<TestProvider>();
  std::unique_ptr<fakes::FakeGateway> gateway = std::make_unique<fakes::FakeGateway>();
  std::optional<TechBridgeWorker> worker;

 private:
  mutable std::mutex m_;
  std::vector<ConsoleLine> lines_;
};

}  // namespace tavek::technicians::testing
