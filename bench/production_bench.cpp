// The production preparation reads on a database holding the large tenant of the read-route
// benchmark, through the whole request handler in memory, each against a reference measured in the
// same run: the readiness report against the three costly calls it makes (SQLite's integrity
// checks, one toolchain status with the same settings, one backup verification) made directly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/files.h"
#include "base/json_text.h"
#include "bench/ratio_reporter.h"
#include "bench/tenant_shape.h"
#include "server/config.h"
#include "server/einvoice/production_readiness.h"
#include "server/einvoice/toolchain.h"
#include "server/http/handler.h"
#include "server/security/backups.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/startup_safety.h"
#include "server/store/tenant_data.h"

namespace {

using tavek::Json;
namespace einvoice = tavek::einvoice;
namespace http = tavek::http;
namespace server = tavek::server;
namespace store = tavek::store;
namespace fs = std::filesystem;

constexpr std::int64_t kTenant = 1;

struct World {
  tavek::files::TempDir dir{"tavek-bench-"};
  std::string token;
  ~World() {
    einvoice::set_toolchain_settings(std::nullopt);
    store::close_keepalive_connection();
  }
};

World& world() {
  static const std::unique_ptr<World> w = [] {
    auto w = std::make_unique<World>();
    server::install_config(server::ServerConfig::load({{"TAVEK_SECURITY_KEY", "bench key"}}, w->dir.path()));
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
      store::persist_normalized_data(c, kTenant, data);
      // The preparation backup the report verifies.
      const auto [id, at] = tavek::security::create_server_backup(c, kTenant, data, 1,
                                                                  "zatca_production_preonboarding", "tenant");
      c.execute("INSERT INTO zatca_production_profiles(tenant_id,prepared_backup_id) VALUES(?,?)",
                Json::array({kTenant, id}));
      c.commit();
    }
    store::open_keepalive_connection();
    // The toolchain of this machine's own PATH, as the server would see it.
    einvoice::ToolchainSettings s = einvoice::toolchain_settings();
    einvoice::set_toolchain_settings(s);
    w->token = tavek::security::detail::new_session(
        server::shared().client_sessions, kTenant, server::CLIENT_SESSION_HOURS, server::CLIENT_IDLE_MINUTES);
    return w;
  }();
  return *w;
}

http::Request get(const std::string& path) {
  http::Request r;
  r.method = "GET";
  r.target = path;
  r.version = "HTTP/1.1";
  r.request_line = "GET " + path + " HTTP/1.1";
  r.headers = {{"Host", "localhost"}, {"Authorization", "Bearer " + world().token}};
  r.peer_host = "127.0.0.1";
  r.peer_port = 40000;
  r.body = http::memory_body("");
  return r;
}

void BM_ReadinessRoute(benchmark::State& state) {
  const http::Request r = get("/api/client/zatca/production-readiness");
  for (auto _ : state) {
    http::Reply reply;
    http::handle_request(r, reply);
    if (reply.status() != 200) throw std::runtime_error("readiness: " + reply.body());
    benchmark::DoNotOptimize(reply.body().size());
  }
}

void BM_ReadinessDirect(benchmark::State& state) {
  world();
  for (auto _ : state) {
    store::Connection c = store::conn();
    benchmark::DoNotOptimize(store::database_integrity_summary(&c));
    benchmark::DoNotOptimize(einvoice::zatca_sdk_status(einvoice::toolchain_settings()).to_json());
    const auto row = c.query_one("SELECT * FROM server_backups WHERE tenant_id=? ORDER BY id DESC LIMIT 1",
                                 Json::array({kTenant}));
    if (!tavek::security::verify_backup_integrity(row)) throw std::runtime_error("backup not verified");
  }
}

BENCHMARK(BM_ReadinessRoute)->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_ReadinessDirect)->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  world();
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  reporter.print_ratio("production readiness route against its direct calls", "BM_ReadinessRoute",
                       "BM_ReadinessDirect");
  return 0;
}
