// The technicians' relay under load, in one process: the real listener in a temporary program
// folder with an institution whose mobile access is on, the stand-in gateway over HTTPS and the
// bridge worker. Sixteen phones send, for five seconds per load, a GET of an unknown path under
// /api/tech/ and a POST of a 256 KiB JSON object to one, taking turns:
//   direct   straight to the server, a new connection each;
//   relayed  through the gateway's phone side, so the worker polls, relays and answers each;
//   floor    through the gateway to a bare loop on the HTTP client that polls one at a time and
//            answers each item on a thread of its own with a fixed answer, no server behind it;
//   slow     relayed again behind a gateway that takes 100 ms to accept each answer.
// Printed: requests per second of each load, relayed/direct, relayed/floor (at least 0.7 expected),
// the relayed p50 and p99 latency, and the slow gateway's throughput against the 96 requests per
// second that overlapping answers must reach (posting them one at a time would give 10), and how much
// of the relay's own rate the slow gateway leaves. The access log goes to /dev/null while the loads run.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json_text.h"
#include "bench/ratio_reporter.h"
#include "server/config.h"
#include "server/http/core/handler.h"
#include "server/http/core/server.h"
#include "server/http/routing/route_tables.h"
#include "server/network/network_settings.h"
#include "server/run_time_state.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "server/technicians/bridge_state.h"
#include "server/technicians/bridge_worker.h"
#include "server/technicians/gateway_credentials.h"
#include "tests/fakes/gateway/fake_gateway.h"
#include "tests/support/test_ca.h"

namespace {

using tavek::Json;
using Clock = std::chrono::steady_clock;
namespace http_client = tavek::http_client;
namespace server = tavek::server;
namespace technicians = tavek::technicians;

constexpr int kPhones = 16;
constexpr double kLoadSeconds = 5;
constexpr const char* kPath = "/api/tech/bench-unknown";

class FixedProvider : public technicians::TechGatewayCredentialProvider {
 public:
  std::string credential() override { return "gateway-credential-1"; }
  Json identity() override { return {{"tenantCode", "TV-000001"}, {"tenantUuid", "bench-tenant"}}; }
};

// A JSON object of 256 KiB.
std::string large_object() {
  std::string text = "{\"notes\": \"";
  text.append(256 * 1024 - text.size() - 2, 'n');
  text += "\"}";
  return text;
}

struct Load {
  double per_second = 0;
  std::vector<double> latencies_ms;  // sorted
  int failures = 0;

  double percentile(double p) const {
    if (latencies_ms.empty()) return 0;
    auto i = static_cast<std::size_t>(p * static_cast<double>(latencies_ms.size() - 1));
    return latencies_ms[i];
  }
};

// Runs `kPhones` phones for the load's length; each call sends one request (the phone's n-th) and
// says whether it was answered.
Load run_load(const std::function<bool(int phone, long n)>& send) {
  std::atomic<bool> go{true};
  std::vector<std::vector<double>> latencies(kPhones);
  std::vector<int> failures(kPhones, 0);
  std::vector<std::thread> phones;
  const auto start = Clock::now();
  for (int p = 0; p < kPhones; ++p) {
    phones.emplace_back([&, p] {
      for (long n = 0; go.load(); ++n) {
        const auto asked = Clock::now();
        bool ok = send(p, n);
        if (!ok) {
          ++failures[p];
          continue;
        }
        latencies[p].push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(kLoadSeconds));
  go = false;
  for (auto& t : phones) t.join();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  Load load;
  for (int p = 0; p < kPhones; ++p) {
    load.latencies_ms.insert(load.latencies_ms.end(), latencies[p].begin(), latencies[p].end());
    load.failures += failures[p];
  }
  std::sort(load.latencies_ms.begin(), load.latencies_ms.end());
  load.per_second = static_cast<double>(load.latencies_ms.size()) / took;
  return load;
}

// The phone side of the gateway: one relayed request and its answer.
std::function<bool(int, long)> relayed_phone(tavek::fakes::FakeGateway& gateway, const std::string& body,
                                             const char* tag) {
  const std::string encoded = tavek::encoding::base64_encode(body);
  return [&gateway, encoded, tag](int p, long n) {
    Json item = {{"requestId", std::string(tag) + std::to_string(p) + "-" + std::to_string(n)},
                 {"path", kPath}};
    if (n % 2 == 1) {
      item["method"] = "POST";
      item["bodyBase64"] = encoded;
    } else {
      item["method"] = "GET";
    }
    auto f = gateway.submit(std::move(item));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
    return f.get().value("status", 0) == 404;
  };
}

// The bare relay loop: polls one at a time, answers each item on a thread of its own.
class FloorLoop {
 public:
  FloorLoop(std::string base, std::string ca) : base_(std::move(base)), ca_(std::move(ca)) {
    Json reg = call("/bridge/register", "POST", "{}", "gateway-credential-1");
    token_ = reg.value("bridgeToken", std::string());
    loop_ = std::thread([this] { run(); });
  }
  ~FloorLoop() {
    stop_ = true;
    loop_.join();
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return answering_ == 0; });
  }

 private:
  Json call(const std::string& path, const std::string& method, std::optional<std::string> body,
            const std::string& token) {
    http_client::Request r;
    r.method = method;
    r.url = base_ + path;
    r.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
    if (body) {
      r.body = std::move(body);
      r.headers.push_back({"Content-Type", "application/json"});
    }
    r.ca_file = ca_;
    r.proxy = http_client::Proxy::None;
    r.idle_timeout_ms = 20000;
    r.body_cap = 32u << 20;
    r.abort = &stop_;
    return tavek::json::parse(http_client::perform(r).body);
  }
  void run() {
    const std::string fixed =
        tavek::json::spaced({{"status", 404},
                             {"contentType", "application/json; charset=utf-8"},
                             {"bodyBase64", tavek::encoding::base64_encode("{\"error\": \"x\"}")}});
    while (!stop_) {
      Json reply;
      try {
        reply = call("/bridge/poll?wait=8", "GET", std::nullopt, token_);
      } catch (...) {
        continue;
      }
      const Json* item = reply.contains("request") ? &reply["request"] : nullptr;
      if (!item || !item->is_object()) continue;
      {
        std::lock_guard<std::mutex> l(m_);
        ++answering_;
      }
      std::string id = item->value("requestId", std::string());
      std::thread([this, id, fixed] {
        try {
          call("/bridge/respond", "POST", "{\"requestId\": \"" + id + "\", " + fixed.substr(1), token_);
        } catch (...) {
        }
        std::lock_guard<std::mutex> l(m_);
        --answering_;
        cv_.notify_all();
      }).detach();
    }
  }

  std::string base_, ca_, token_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::mutex m_;
  std::condition_variable cv_;
  int answering_ = 0;
};

}  // namespace

int main() {
  tavek::files::TempDir dir("tavek-bench-relay-");
  const std::string ca = tavek::testing::TestCa::shared().ca_file.string();
  auto gateway = std::make_unique<tavek::fakes::FakeGateway>();
  auto listener = std::make_unique<tavek::http::Server>(
      tavek::http::ServerOptions{}, tavek::http::handle_request, tavek::http::listener_error_reply);
  std::thread serving([&] { listener->serve_forever(); });
  const int port = listener->port();
  server::install_config(server::ServerConfig::load({{"TAVEK_PORT", std::to_string(port)},
                                                     {"TAVEK_SECURITY_KEY", "bench key"},
                                                     {"TAVEK_TECH_GATEWAY_URL", gateway->url()},
                                                     {"TAVEK_TECH_GATEWAY_CA_FILE", ca}},
                                                    dir.path()));
  server::reset_run_time_state();
  tavek::store::init_db();
  tavek::store::open_keepalive_connection();
  {
    tavek::store::Connection c = tavek::store::conn();
    c.execute(
        "INSERT INTO tenants(id,tenant_code,name,created_at) "
        "VALUES(1,'TV-000001','مؤسسة','2026-01-01T00:00:00')");
    c.commit();
  }
  tavek::network::set_mobile_access(1, true);
  technicians::set_tech_gateway_credential_provider(std::make_shared<FixedProvider>());

  std::fflush(stdout);
  const int report_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDOUT_FILENO);

  const std::string body = large_object();
  const std::string direct_url = "http://127.0.0.1:" + std::to_string(port) + kPath;
  Load direct = run_load([&](int, long n) {
    http_client::Request r;
    r.url = direct_url;
    r.proxy = http_client::Proxy::None;
    r.headers = {{"Accept", "application/json"}};
    if (n % 2 == 1) {
      r.method = "POST";
      r.body = body;
      r.headers.push_back({"Content-Type", "application/json"});
    }
    try {
      return http_client::perform(r).status == 404;
    } catch (...) {
      return false;
    }
  });

  technicians::TechBridgeWorkerOptions quiet;
  quiet.console = [](const std::string&) {};
  auto worker = technicians::start_tech_bridge_worker(quiet);
  Load relayed = run_load(relayed_phone(*gateway, body, "r"));
  technicians::stop_tech_bridge_worker(worker ? &*worker : nullptr, 5);
  // The poll the stop cut short still waits at the gateway; it must not take the next load's first
  // request with it.
  gateway->end_polls();

  Load floor;
  {
    FloorLoop loop(gateway->url(), ca);
    floor = run_load(relayed_phone(*gateway, body, "f"));
  }
  gateway->end_polls();

  tavek::fakes::Fault slow_respond;
  slow_respond.delay_ms = 100;
  slow_respond.then_serve = true;
  gateway->script("/bridge/respond", slow_respond);
  technicians::tech_bridge_state().stop.clear();
  worker = technicians::start_tech_bridge_worker(quiet);
  Load slow = run_load(relayed_phone(*gateway, body, "s"));
  technicians::stop_tech_bridge_worker(worker ? &*worker : nullptr, 5);

  std::fflush(stdout);
  ::dup2(report_fd, STDOUT_FILENO);
  ::close(report_fd);
  ::close(null_fd);

  tavek::bench::RatioReporter ratios;
  ratios.record("relayed", relayed.per_second);
  ratios.record("direct", direct.per_second);
  ratios.record("floor", floor.per_second);
  ratios.record("slow", slow.per_second);
  ratios.record("target", 96);
  const struct {
    const char* name;
    const Load& load;
  } loads[] = {{"direct", direct}, {"relayed", relayed}, {"floor", floor}, {"slow gateway", slow}};
  for (const auto& l : loads)
    std::printf("%s: %.1f requests/s (%d failed)\n", l.name, l.load.per_second, l.load.failures);
  ratios.print_ratio("relayed/direct (requests/s)", "relayed", "direct");
  ratios.print_ratio("relayed/floor (requests/s, target >= 0.7)", "relayed", "floor");
  ratios.print_ratio("slow gateway/96 requests/s (target >= 1)", "slow", "target");
  // How much of the relay's own rate survives a 100 ms answer: near 1 when the answers overlap.
  ratios.print_ratio("slow gateway/relayed (requests/s)", "slow", "relayed");
  std::printf("relayed p50 latency: %.1f ms\n", relayed.percentile(0.5));
  std::printf("relayed p99 latency: %.1f ms\n", relayed.percentile(0.99));
  std::fflush(stdout);

  technicians::set_tech_gateway_credential_provider(nullptr);
  listener->stop();
  serving.join();
  listener.reset();
  tavek::store::close_keepalive_connection();
  gateway.reset();
  return 0;
}
