// Reads that wait behind other institutions' saves: a technician's order list (500 of a 10,000-order
// tenant) and the institution data read of the same tenant, through the real listener on loopback,
// while 20 clients of 20 other institutions each save a document of about 10,000 items
// (PUT /api/client/data on a new connection, one after another without a pause), against the same
// reads with nobody saving. The idle and busy rounds take turns, so both see the same machine.
//
// Printed: the median and the 99th percentile (nearest rank) of each read, busy and idle, and each
// busy / idle ratio on its own line (targets: medians at most 3, 99th percentiles at most 5).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "bench/loopback.h"
#include "bench/ratio_reporter.h"
#include "bench/tenant_shape.h"
#include "server/config.h"
#include "server/http/core/handler.h"
#include "server/http/core/server.h"
#include "server/http/routing/route_tables.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "server/technicians/tech_sessions.h"

namespace {

using tavek::Json;
namespace http = tavek::http;
namespace server = tavek::server;
namespace store = tavek::store;

constexpr std::int64_t kReadTenant = 1;
constexpr int kSavers = 20;
constexpr std::int64_t kFirstSaveTenant = 10;  // the savers' institutions are 10 .. 29
constexpr int kTechs = 20;                     // 10,000 orders dealt out in turn: 500 each
constexpr const char* kListedTech = "t0";
constexpr const char* kStoredCode = "pbkdf2_sha256$1000$aa$bb";
constexpr int kRounds = 2;             // idle and busy rounds, in turn
constexpr int kReadsPerRound = 6;      // of each read, per round
constexpr int kSavesBeforeTiming = 2;  // per saver, so that every saver is under way

struct World {
  tavek::files::TempDir dir{"tavek-busy-reads-"};
  std::unique_ptr<http::Server> listener;
  std::thread serving;
  std::string data_token;
  std::string tech_token;
  std::vector<std::string> save_tokens;
  std::string save_body;  // one document for every saver; each saves it as its own

  World() {
    server::install_config(
        server::ServerConfig::load({{"TAVEK_SECURITY_KEY", "busy reads bench key"}}, dir.path()));
    store::init_db();
    {
      store::Connection c = store::conn();
      for (std::int64_t id = kReadTenant; id < kFirstSaveTenant + kSavers; ++id) {
        if (id > kReadTenant && id < kFirstSaveTenant) continue;
        c.execute("INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(?,?,'bench','2025-01-01')",
                  Json::array({id, "TV-" + std::to_string(100000 + id)}));
      }
      // The read tenant is the order list's of the read benchmarks: no plan is due.
      Json data = tavek::bench::make_listing_tenant(kTechs);
      store::persist_normalized_data(c, kReadTenant, data);
      c.execute(
          "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) "
          "VALUES(?,?,?,1,'2025-01-01')",
          Json::array({kReadTenant, kListedTech, kStoredCode}));
      // The savers' document: the measured tenant of the save benchmark, about 10,600 items; every
      // saver's institution starts with it stored, so a save replaces as many rows as it writes.
      Json saved = tavek::bench::make_tenant(tavek::bench::Sizes{});
      for (int i = 0; i < kSavers; ++i) {
        Json copy = saved;
        store::persist_normalized_data(c, kFirstSaveTenant + i, copy);
      }
      c.commit();
      save_body = "{\"data\": " + tavek::json::compact(saved) + "}";
    }
    store::open_keepalive_connection();
    auto& sessions = tavek::security::session_stores().client_sessions;
    data_token = tavek::security::new_session(sessions, kReadTenant, tavek::security::CLIENT_SESSION_HOURS,
                                              tavek::security::CLIENT_IDLE_MINUTES);
    for (int i = 0; i < kSavers; ++i)
      save_tokens.push_back(tavek::security::new_session(sessions, kFirstSaveTenant + i,
                                                         tavek::security::CLIENT_SESSION_HOURS,
                                                         tavek::security::CLIENT_IDLE_MINUTES));
    tech_token = tavek::technicians::new_persistent_tech_session(kReadTenant, kListedTech, kStoredCode);
    listener = std::make_unique<http::Server>(http::ServerOptions{}, http::handle_request,
                                              http::listener_error_reply);
    serving = std::thread([this] { listener->serve_forever(); });
  }
  ~World() {
    listener->stop();
    serving.join();
    listener.reset();
    store::close_keepalive_connection();
  }
};

// One request on its own connection; the status line and the size of the whole reply.
struct Reply {
  std::string status_line;
  std::size_t bytes = 0;
};

Reply exchange(std::uint16_t port, std::initializer_list<std::string_view> parts) {
  Reply r;
  tavek::bench::exchange_chunks(port, parts, [&](const char* data, std::size_t size) {
    if (r.bytes == 0) r.status_line.assign(data, std::min<std::size_t>(size, 12));
    r.bytes += size;
  });
  return r;
}

std::string get(const std::string& path, const std::string& token) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token + "\r\n\r\n";
}

// Twenty savers, each saving its institution's document again as soon as the last save answered.
class Savers {
 public:
  explicit Savers(World& w) {
    for (int i = 0; i < kSavers; ++i) threads_.emplace_back([this, &w, i] { run(w, i); });
    // Timing starts once every saver has saved: the lock then always has saves waiting for it.
    while (started_.load() < kSavers) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Savers() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  long saves() const { return saves_.load(); }

 private:
  void run(World& w, int i) {
    const std::string headers =
        "PUT /api/client/data HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
        w.save_tokens[static_cast<std::size_t>(i)] +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(w.save_body.size()) +
        "\r\n\r\n";
    for (int done = 0; !stop_; ++done) {
      const Reply r = exchange(w.listener->port(), {headers, w.save_body});
      if (r.status_line != "HTTP/1.0 200") {
        std::fprintf(stderr, "save refused: %s\n", r.status_line.c_str());
        std::abort();
      }
      ++saves_;
      if (done + 1 == kSavesBeforeTiming) ++started_;
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::atomic<long> saves_{0};
};

struct Samples {
  std::vector<double> orders, data;  // seconds
};

void read_round(World& w, Samples& out) {
  const std::string orders = get("/api/tech/orders", w.tech_token);
  const std::string data = get("/api/client/data", w.data_token);
  for (int i = 0; i < kReadsPerRound; ++i) {
    for (auto [request, list] : {std::pair{&orders, &out.orders}, std::pair{&data, &out.data}}) {
      const auto start = std::chrono::steady_clock::now();
      const Reply r = exchange(w.listener->port(), {*request});
      list->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (r.status_line != "HTTP/1.0 200") throw std::runtime_error("read refused: " + r.status_line);
    }
  }
}

// Nearest rank: the smallest sample that at least p of the samples do not exceed.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::max<std::size_t>(rank, 1) - 1];
}

}  // namespace

int main() {
  // The access log shares standard output with the report: the log goes to /dev/null meanwhile.
  std::fflush(stdout);
  const int report_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDOUT_FILENO);
  Samples idle, busy;
  long saves = 0;
  double busy_seconds = 0;
  {
    World w;
    Samples warm;
    read_round(w, warm);
    for (int round = 0; round < kRounds; ++round) {
      read_round(w, idle);
      Savers savers(w);
      const long before = savers.saves();
      const auto start = std::chrono::steady_clock::now();
      read_round(w, busy);
      busy_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      saves += savers.saves() - before;
    }
  }
  std::fflush(stdout);
  ::dup2(report_fd, STDOUT_FILENO);

  tavek::bench::RatioReporter reporter;
  const std::pair<const char*, const std::vector<double>*> figures[] = {{"TechOrdersBusy", &busy.orders},
                                                                        {"TechOrdersIdle", &idle.orders},
                                                                        {"DataBusy", &busy.data},
                                                                        {"DataIdle", &idle.data}};
  for (const auto& [name, samples] : figures) {
    const double p50 = percentile(*samples, 0.50);
    const double p99 = percentile(*samples, 0.99);
    reporter.record(std::string(name) + "P50", p50);
    reporter.record(std::string(name) + "P99", p99);
    std::printf("%s: p50 %.3f s, p99 %.3f s (%zu reads)\n", name, p50, p99, samples->size());
  }
  std::printf("saves while timing: %ld in %.1f s\n", saves, busy_seconds);
  reporter.print_ratio("technician order list p50, 20 saving / idle", "TechOrdersBusyP50",
                       "TechOrdersIdleP50");
  reporter.print_ratio("technician order list p99, 20 saving / idle", "TechOrdersBusyP99",
                       "TechOrdersIdleP99");
  reporter.print_ratio("data read p50, 20 saving / idle", "DataBusyP50", "DataIdleP50");
  reporter.print_ratio("data read p99, 20 saving / idle", "DataBusyP99", "DataIdleP99");
  return 0;
}
