// The tenant health report of the large benchmark tenant (4.7 MB of JSON, 30 signed backups) against
// the work it cannot avoid, done directly in the same run: one document load, one integrity summary
// of the whole database, and the five newest backups read and judged. A second load or a read of all
// thirty backups shows at once in the ratio. For information the report is also set against the load
// alone, and one safe repair (rolled back each time) is timed.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/json_text.h"
#include "bench/ratio_reporter.h"
#include "bench/tenant_shape.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/recovery/diagnostics.h"
#include "server/recovery/safe_repair.h"
#include "server/security/backups.h"
#include "server/security/secrets.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "server/store/server_backups.h"
#include "server/store/startup_safety.h"
#include "server/store/tenant_data.h"

namespace {

using tavek::Json;
namespace store = tavek::store;
namespace security = tavek::security;
namespace recovery = tavek::recovery;

constexpr std::int64_t kTenant = 1;
constexpr int kBackups = 30;

struct World {
  tavek::files::TempDir dir{"tavek-bench-"};
};

World& world() {
  // Built once, on first use, and removed with its folder at exit.
  static const std::unique_ptr<World> w = [] {
    auto w = std::make_unique<World>();
    tavek::server::ServerConfig cfg = tavek::server::ServerConfig::load({}, w->dir.path());
    cfg.PBKDF2_ITERATIONS = 1000;
    tavek::server::install_config(cfg);
    tavek::platform::set_local_secret_key_dir(w->dir / "user-config");
    std::ofstream(cfg.SECURITY_KEY_FILE, std::ios::binary) << std::string(32, 'k');
    store::init_db();
    store::Connection c = store::conn();
    c.execute(
        "INSERT INTO tenants(id,tenant_code,name,created_at,access_code) VALUES(?,?,?,?,?)",
        Json::array({kTenant, "TV-000001", "bench", "2025-01-01T00:00:00", security::hash_secret("246810")}));
    Json tenant = tavek::bench::make_tenant({});
    store::persist_normalized_data(c, kTenant, tenant);
    for (int i = 0; i < kBackups; ++i) store::create_server_backup(c, kTenant, tenant, 1, "manual", "tenant");
    c.commit();
    return w;
  }();
  return *w;
}

void BM_Diagnostics(benchmark::State& state) {
  world();
  store::locked_section([&](store::LockedConnection& c) {
    for (auto _ : state) benchmark::DoNotOptimize(recovery::tenant_diagnostics(c, kTenant));
  });
}

void BM_UnavoidableWork(benchmark::State& state) {
  world();
  store::Connection c = store::conn();
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::load_normalized_data(c, kTenant));
    benchmark::DoNotOptimize(store::database_integrity_summary(&c));
    for (const store::Row& r :
         c.query("SELECT * FROM server_backups WHERE tenant_id=? ORDER BY id DESC LIMIT 5",
                 Json::array({kTenant})))
      benchmark::DoNotOptimize(security::backup_integrity_status(r));
  }
}

void BM_LoadOnly(benchmark::State& state) {
  world();
  store::Connection c = store::conn();
  for (auto _ : state) benchmark::DoNotOptimize(store::load_normalized_data(c, kTenant));
}

// Thrown at the end of each repair so that its section rolls it back and every turn repairs the same
// stored state.
struct RolledBack {};

void BM_SafeRepair(benchmark::State& state) {
  world();
  for (auto _ : state) {
    try {
      store::locked_section([](store::LockedConnection& c) {
        benchmark::DoNotOptimize(recovery::tenant_safe_repair(c, kTenant, "owner"));
        throw RolledBack{};
      });
    } catch (const RolledBack&) {
    }
  }
}

BENCHMARK(BM_Diagnostics)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_UnavoidableWork)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_LoadOnly)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_SafeRepair)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  reporter.print_ratio("diagnostics ratio (target at most 1.25)", "BM_Diagnostics", "BM_UnavoidableWork");
  reporter.print_ratio("diagnostics against the document load alone", "BM_Diagnostics", "BM_LoadOnly");
  reporter.print_ratio("safe repair against the unavoidable work of one report", "BM_SafeRepair",
                       "BM_UnavoidableWork");
  return 0;
}
