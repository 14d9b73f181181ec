// Institution and technician sign-ins through the request handler against the key derivation they
// cannot avoid: raw PBKDF2 at the configured iteration count, POST /api/client/login with the right
// and a wrong code, and POST /api/tech/login with the right and a wrong password (each thread signs
// in its own technician of an institution with 50 technicians and 500 orders), on one thread and on
// N = min(4, hardware threads). The sign-in hashes outside the
// process-wide lock, so at N threads its throughput should stay near the raw derivation's (a hash
// under the lock would show about 1/N) and a probe thread taking the lock every millisecond during
// the N-thread runs should wait far less than one hash. The failure lock is raised by setting, so
// the wrong code is refused, audited and counted but never locked.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_text.h"
#include "bench/ratio_reporter.h"
#include "bench/tenant_shape.h"
#include "server/config.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_tables.h"
#include "server/security/process_lock.h"
#include "server/security/secrets.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"

namespace {

using tavek::Json;
using steady = std::chrono::steady_clock;
namespace http = tavek::http;
namespace server = tavek::server;

const int kThreads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));

struct World {
  tavek::files::TempDir dir{"tavek-login-bench-"};
  World() {
    tavek::platform::Environment env = {{"TAVEK_PORT", "8765"},
                                        {"TAVEK_LOGIN_MAX_FAILURES", "1000000000"},
                                        {"TAVEK_SECURITY_KEY", "bench key"}};
    server::install_config(server::ServerConfig::load(env, dir.path()));
    tavek::store::init_db();
    tavek::store::open_keepalive_connection();
    tavek::store::Connection c = tavek::store::conn();
    c.execute("INSERT INTO tenants(id,tenant_code,name,phone,created_at,access_code) VALUES(1,?,?,?,?,?)",
              Json::array({"TV-000001", "مؤسسة", "0500000000", "2026-01-01T08:00:00",
                           tavek::security::hash_secret("right-code-1")}));
    // The technicians' institution: t0 to t49 are numbered 00001 to 00050 in list order, and no plan
    // falls due, so every sign-in does the same work.
    c.execute("INSERT INTO tenants(id,tenant_code,name,phone,created_at,access_code) VALUES(2,?,?,?,?,?)",
              Json::array({"TV-000002", "شركة", "0500000000", "2026-01-01T08:00:00", "x"}));
    tavek::bench::Sizes sizes;
    sizes.orders = 500;
    sizes.clients = 100;
    sizes.assets = 200;
    sizes.contracts = 50;
    sizes.receipts = 200;
    sizes.techs = 50;
    Json data = tavek::bench::make_tenant(sizes);
    for (Json& asset : data["assets"])
      for (Json& plan : asset["maintenancePlans"]) plan["nextDate"] = "2999-01-01";
    tavek::store::persist_normalized_data(c, 2, data);
    const std::string password = tavek::security::hash_secret("tech-pass-1");
    for (int i = 0; i < sizes.techs; ++i) {
      c.execute(
          "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) "
          "VALUES(2,?,?,1,'2026-01-01T08:00:00')",
          Json::array({"t" + std::to_string(i), password}));
    }
    c.commit();
  }
};

World& world() {
  static World w;
  return w;
}

// Waits of a thread that takes the process-wide lock once a millisecond, in microseconds.
class LockProbe {
 public:
  void start() {
    stop_ = false;
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const auto before = steady::now();
        { std::lock_guard<std::recursive_mutex> guard(tavek::security::process_lock()); }
        const double waited = std::chrono::duration<double, std::micro>(steady::now() - before).count();
        {
          std::lock_guard<std::mutex> g(m_);
          waits_.push_back(waited);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The q-quantile of the waits so far (0 without any).
  double quantile(double q) {
    std::lock_guard<std::mutex> g(m_);
    if (waits_.empty()) return 0;
    std::vector<double> sorted = waits_;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
  }
  std::size_t samples() {
    std::lock_guard<std::mutex> g(m_);
    return waits_.size();
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex m_;
  std::vector<double> waits_;
};

LockProbe right_probe;
LockProbe wrong_probe;
LockProbe tech_right_probe;
LockProbe tech_wrong_probe;

void BM_RawPbkdf2(benchmark::State& state) {
  const int iterations = static_cast<int>(server::config().PBKDF2_ITERATIONS);
  const std::string salt = tavek::crypto::random_bytes(16);
  for (auto _ : state)
    benchmark::DoNotOptimize(tavek::crypto::pbkdf2_sha256("right-code-1", salt, iterations));
  state.SetItemsProcessed(state.iterations());
}

void login(benchmark::State& state, const char* path, const std::string& body, int expected,
           LockProbe& probe) {
  world();
  if (state.thread_index() == 0 && state.threads() > 1) probe.start();
  for (auto _ : state) {
    http::Request req;
    req.method = "POST";
    req.target = path;
    req.version = "HTTP/1.1";
    req.request_line = std::string("POST ") + path + " HTTP/1.1";
    req.headers = {{"Host", "localhost"}, {"Content-Length", std::to_string(body.size())}};
    req.peer_host = "127.0.0.1";
    req.body = http::memory_body(body);
    http::Reply reply;
    http::handle_request(req, reply);
    if (reply.status() != expected) {
      state.SkipWithError(("unexpected status " + std::to_string(reply.status())).c_str());
      break;
    }
  }
  if (state.thread_index() == 0 && state.threads() > 1) probe.stop();
  state.SetItemsProcessed(state.iterations());
}

std::string client_body(const char* code) {
  return tavek::json::spaced(Json{{"subscriber_id", "TV-000001"}, {"access_code", code}});
}
// Each thread signs in a technician of its own, as phones do.
std::string tech_body(const benchmark::State& state, const char* password) {
  return tavek::json::spaced(Json{
      {"subscriber_id", "TV-000002"}, {"technician_id", state.thread_index() + 1}, {"password", password}});
}

void BM_LoginRight(benchmark::State& state) {
  login(state, "/api/client/login", client_body("right-code-1"), 200, right_probe);
}
void BM_LoginWrong(benchmark::State& state) {
  login(state, "/api/client/login", client_body("wrong-code-1"), 401, wrong_probe);
}
void BM_TechLoginRight(benchmark::State& state) {
  login(state, "/api/tech/login", tech_body(state, "tech-pass-1"), 200, tech_right_probe);
}
void BM_TechLoginWrong(benchmark::State& state) {
  login(state, "/api/tech/login", tech_body(state, "wrong-pass-1"), 401, tech_wrong_probe);
}

BENCHMARK(BM_RawPbkdf2)
    ->Threads(1)
    ->Threads(kThreads)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoginRight)
    ->Threads(1)
    ->Threads(kThreads)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoginWrong)
    ->Threads(1)
    ->Threads(kThreads)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TechLoginRight)
    ->Threads(1)
    ->Threads(kThreads)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TechLoginWrong)
    ->Threads(1)
    ->Threads(kThreads)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

std::string at(const char* name, int threads) {
  return std::string(name) + "/min_time:2.000/real_time/threads:" + std::to_string(threads);
}

}  // namespace

int main(int argc, char** argv) {
  world();  // before the clock starts, so the first run does not pay for the schema
  // The handler writes an access-log line per request on standard output.
  tavek::bench::RatioReporter reporter;
  // Each ratio sets a sign-in against the raw derivation measured at another moment.
  if (!tavek::bench::run_benchmarks_quietly(argc, argv, reporter, tavek::bench::shuffled_turns(3))) return 1;
  std::printf("PBKDF2 iterations: %lld, N = %d\n", static_cast<long long>(server::config().PBKDF2_ITERATIONS),
              kThreads);
  for (int threads : {1, kThreads}) {
    for (const char* name :
         {"BM_RawPbkdf2", "BM_LoginRight", "BM_LoginWrong", "BM_TechLoginRight", "BM_TechLoginWrong"}) {
      const double us = reporter.time_of(at(name, threads));
      if (us > 0) std::printf("%s at %d threads: %.1f per second\n", name, threads, 1e6 / us);
    }
    const std::string n = std::to_string(threads);
    reporter.print_ratio(
        "right-code login to raw throughput at " + n + " threads (target at N at least 0.75)",
        at("BM_RawPbkdf2", threads), at("BM_LoginRight", threads));
    reporter.print_ratio(
        "wrong-code login to raw throughput at " + n + " threads (target at N at least 0.75)",
        at("BM_RawPbkdf2", threads), at("BM_LoginWrong", threads));
    reporter.print_ratio(
        "right-password technician login to raw throughput at " + n + " threads (target at N at least 0.75)",
        at("BM_RawPbkdf2", threads), at("BM_TechLoginRight", threads));
    reporter.print_ratio(
        "wrong-password technician login to raw throughput at " + n + " threads (target at N at least 0.75)",
        at("BM_RawPbkdf2", threads), at("BM_TechLoginWrong", threads));
    if (threads == kThreads && kThreads == 1) break;
  }
  const double hash_us = reporter.time_of(at("BM_RawPbkdf2", 1));
  for (auto [label, probe] :
       {std::pair<const char*, LockProbe*>{"right code", &right_probe},
        std::pair<const char*, LockProbe*>{"wrong code", &wrong_probe},
        std::pair<const char*, LockProbe*>{"technician right password", &tech_right_probe},
        std::pair<const char*, LockProbe*>{"technician wrong password", &tech_wrong_probe}}) {
    if (probe->samples() == 0) continue;
    std::printf(
        "lock wait during the %d-thread %s logins: p50 %.1f us, p99 %.1f us (%zu samples; one hash %.1f "
        "us)\n",
        kThreads, label, probe->quantile(0.5), probe->quantile(0.99), probe->samples(), hash_us);
    if (hash_us > 0)
      std::printf("lock wait p99 to one hash, %s (target below 1): %.3f\n", label,
                  probe->quantile(0.99) / hash_us);
  }
  return 0;
}
