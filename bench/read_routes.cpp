// The GET routes behind the real listener on loopback, each against a reference measured in the same
// run: the data read of a large tenant against the same domain calls made directly (the preventive
// check, then the JSON writer), and the health report against the JSON 404 of the same listener.
// The access log of every request goes to /dev/null while the benchmarks run; the program ends by
// printing the two ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json_text.h"
#include "bench/ratio_reporter.h"
#include "bench/tenant_shape.h"
#include "server/config.h"
#include "server/http/handler.h"
#include "server/http/server.h"
#include "server/security/install_key.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/tenant_data.h"
#include "server/technicians/preventive.h"

namespace {

using tavek::Json;
namespace http = tavek::http;
namespace server = tavek::server;
namespace store = tavek::store;

constexpr std::int64_t kTenant = 1;

struct World {
  tavek::files::TempDir dir{"tavek-bench-"};
  std::unique_ptr<http::Server> listener;
  std::thread serving;
  std::string token;

  ~World() {
    listener->stop();
    serving.join();
    listener.reset();
    store::close_keepalive_connection();
  }
};

World& world() {
  static const std::unique_ptr<World> w = [] {
    auto w = std::make_unique<World>();
    // In LAN mode the health report asks the database whether any institution has mobile access on.
    server::install_config(server::ServerConfig::load(
        {{"TAVEK_SECURITY_KEY", "bench key"}, {"TAVEK_NETWORK_MODE", "lan"}}, w->dir.path()));
    store::init_db();
    {
      store::Connection c = store::conn();
      c.execute(
          "INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(1,'TV-000001','bench','2025-01-01')");
      tavek::bench::Sizes sizes;
      sizes.clients = 2000;
      sizes.assets = 3000;
      sizes.orders = 10000;
      sizes.contracts = 300;
      sizes.receipts = 300;
      Json data = tavek::bench::make_tenant(sizes);
      // No plan is due.
      for (Json& asset : data["assets"])
        for (Json& plan : asset["maintenancePlans"]) plan["nextDate"] = "2099-01-01";
      store::persist_normalized_data(c, kTenant, data);
      c.commit();
    }
    // As the server does once its schema exists.
    store::open_keepalive_connection();
    w->token = tavek::security::detail::new_session(
        server::shared().client_sessions, kTenant, server::CLIENT_SESSION_HOURS, server::CLIENT_IDLE_MINUTES);
    w->listener = std::make_unique<http::Server>(http::ServerOptions{}, http::handle_request,
                                                 http::listener_error_reply);
    w->serving = std::thread([l = w->listener.get()] { l->serve_forever(); });
    return w;
  }();
  return *w;
}

// One request on its own connection, the whole reply read until the server closes.
std::size_t exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("connect");
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    sent += static_cast<std::size_t>(n);
  }
  static thread_local std::string buf(1 << 20, '\0');
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

std::string get(const std::string& path, const std::string& token = "") {
  std::string r = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  return r + "\r\n";
}

// Each pair of a measurement and its reference takes turns, and each benchmark times only its own
// half of the pair, so both see the same load on a busy machine.
template <class Timed, class Other>
void timed_in_turn(benchmark::State& state, Timed&& timed, Other&& other) {
  for (auto _ : state) {
    other();
    const auto start = std::chrono::steady_clock::now();
    timed();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

auto request_to(const std::string& request) {
  World& w = world();
  return [port = w.listener->port(), request] { benchmark::DoNotOptimize(exchange(port, request)); };
}

// The data read's own work: the preventive pass under the lock, then the reply's JSON text.
void data_direct() {
  tavek::technicians::PreventiveOrders r;
  {
    std::lock_guard<std::recursive_mutex> guard(server::lock());
    store::Connection c = store::conn();
    r = tavek::technicians::ensure_preventive_orders(c, kTenant);
    c.commit();
  }
  Json reply = Json::object();
  reply["data"] = std::move(r.data);
  reply["revision"] = r.revision;
  reply["updatedAt"] = std::move(r.updated_at);
  reply["storage"] = "normalized-multitenant";
  reply["preventiveCreated"] = r.made.size();
  benchmark::DoNotOptimize(tavek::json::spaced(reply));
}

void BM_DataRoute(benchmark::State& state) {
  timed_in_turn(state, request_to(get("/api/client/data", world().token)), data_direct);
}

void BM_DataDirect(benchmark::State& state) {
  timed_in_turn(state, data_direct, request_to(get("/api/client/data", world().token)));
}

void BM_Health(benchmark::State& state) {
  timed_in_turn(state, request_to(get("/api/health")), request_to(get("/api/no/such/route")));
}

void BM_Unknown404(benchmark::State& state) {
  timed_in_turn(state, request_to(get("/api/no/such/route")), request_to(get("/api/health")));
}

BENCHMARK(BM_DataRoute)->Unit(benchmark::kMillisecond)->MinTime(3)->UseManualTime();
BENCHMARK(BM_DataDirect)->Unit(benchmark::kMillisecond)->MinTime(3)->UseManualTime();
BENCHMARK(BM_Health)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseManualTime();
BENCHMARK(BM_Unknown404)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // The access log shares standard output with the report: the log goes to /dev/null while the
  // benchmarks run, the report to a copy of the original output.
  std::fflush(stdout);
  const int report_fd = ::dup(STDOUT_FILENO);
  std::ofstream report("/dev/fd/" + std::to_string(report_fd));
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDOUT_FILENO);
  tavek::bench::RatioReporter reporter;
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  const bool ok = tavek::bench::run_benchmarks(argc, argv, reporter);
  report.flush();
  std::fflush(stdout);
  ::dup2(report_fd, STDOUT_FILENO);
  if (!ok) return 1;
  reporter.print_ratio("data read, route / direct", "BM_DataRoute", "BM_DataDirect");
  reporter.print_ratio("health report / JSON 404", "BM_Health", "BM_Unknown404");
  return 0;
}
