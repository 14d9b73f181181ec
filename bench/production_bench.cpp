// The production preparation on a database holding the large tenant of the read-route benchmark,
// through the whole request handler in memory, each against a reference measured in the same run:
// the readiness report against the three costly calls it makes (SQLite's integrity checks, one
// toolchain status with the same settings, one backup verification) made directly; the preparation
// view against the readiness report (the view computes the report once); the production request,
// rolled back each round, against its three OpenSSL runs made directly through platform::run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "bench/ratio_reporter.h"
#include "bench/rolled_back.h"
#include "bench/tenant_shape.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/einvoice/credentials/csr_generation.h"
#include "server/einvoice/production/production_csr.h"
#include "server/einvoice/production/production_profile.h"
#include "server/einvoice/production/production_readiness.h"
#include "server/einvoice/toolchain/toolchain.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_tables.h"
#include "server/security/backups.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "server/store/server_backups.h"
#include "server/store/startup_safety.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"

namespace {

using tavek::Json;
namespace einvoice = tavek::einvoice;
namespace http = tavek::http;
namespace server = tavek::server;
namespace store = tavek::store;
namespace fs = std::filesystem;

// The large tenant. The session token, both route requests and the backup verified by the direct
// reference belong to it. The INSERT in world() writes its id as the literal 1, and that of
// kCsrTenant as 2, so a change here must be made there too.
constexpr std::int64_t kTenant = 1;
// The request generation takes a backup of its tenant's document; a tenant of ordinary size keeps
// that backup from standing for the whole measure (the backup benchmark measures large ones).
constexpr std::int64_t kCsrTenant = 2;

// What the benchmarks share for the whole run. The destructor body runs before the members are
// destroyed, so the process-wide toolchain settings are reset and the keepalive connection is
// closed while the directory holding the database still exists.
struct World {
  tavek::files::TempDir dir{"tavek-bench-"};
  std::string token;
  ~World() {
    einvoice::set_toolchain_settings(std::nullopt);
    store::close_keepalive_connection();
  }
};

// Builds the shared state once, on the first call, and returns the same object afterwards. The
// order matters: the configuration names the data directory, init_db() needs it, and the tenants
// must be committed before the locked section and the session use them.
World& world() {
  static const std::unique_ptr<World> w = [] {
    auto w = std::make_unique<World>();
    server::install_config(server::ServerConfig::load({{"TAVEK_SECURITY_KEY", "bench key"}}, w->dir.path()));
    store::init_db();
    {
      store::Connection c = store::conn();
      c.execute(
          "INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(1,'TV-000001','bench','2025-01-01')");
      Json data = tavek::bench::make_tenant(tavek::bench::route_sizes());
      store::persist_normalized_data(c, kTenant, data);
      // The preparation backup the report verifies.
      const auto [id, at] =
          store::create_server_backup(c, kTenant, data, 1, "zatca_production_preonboarding", "tenant");
      // Ties the new backup to the profile row of kTenant. This INSERT gives a row to that tenant
      // only.
      c.execute("INSERT INTO zatca_production_profiles(tenant_id,prepared_backup_id) VALUES(?,?)",
                Json::array({kTenant, id}));
      // An identity that passes every rule, so that the request generation runs.
      const Json identity = {{"organization_unit", "الفرع الرئيسي"},
                             {"organization_name", "مؤسسة النور"},
                             {"location", "الرياض"},
                             {"industry", "صيانة"},
                             {"vat_number", "310000000000003"},
                             {"seller_id", "1010101010"},
                             {"street", "شارع الملك فهد"},
                             {"building_number", "1234"},
                             {"additional_number", "5678"},
                             {"district", "العليا"},
                             {"postal_code", "12345"},
                             {"city", "الرياض"},
                             {"region", "منطقة الرياض"}};
      c.execute(
          "INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(2,'TV-000002','csr','2025-01-01')");
      // A nearly empty document holding just a company name, so the backup taken by the request
      // generation stays small.
      Json small = store::empty_data("");
      small["company"] = Json{{"name", "مؤسسة النور"}};
      store::persist_normalized_data(c, kCsrTenant, small);
      // The commit has to come before the locked section: that section works on a connection of
      // its own, which sees only committed rows and could not write while this transaction was
      // still open.
      c.commit();
      store::locked_section([&](store::LockedConnection& locked) {
        for (const std::int64_t tenant : {kTenant, kCsrTenant}) {
          // The returned row is not used. The call stands before the updates because an UPDATE
          // changes nothing for a tenant without a profile row, and only kTenant was given one
          // above.
          einvoice::zatca_live_profile_row(locked, tenant);
          for (const auto& [k, v] : identity.items()) {
            // A column name cannot be a bound parameter, so it is joined into the SQL. The names
            // are the literal keys of identity; the values are bound. The 13 keys for two tenants
            // make 26 updates.
            locked.execute("UPDATE zatca_production_profiles SET " + k + "=? WHERE tenant_id=?",
                           Json::array({v, tenant}));
          }
        }
      });
    }
    // Opened once the set-up connection has gone out of scope, and closed again by the destructor
    // of World.
    store::open_keepalive_connection();
    // The toolchain of this machine's own PATH, as the server would see it.
    einvoice::ToolchainSettings s = einvoice::toolchain_settings();
    einvoice::set_toolchain_settings(s);
    // The session is opened for kTenant alone; get() sends its token with both route requests.
    w->token = tavek::security::new_session(tavek::security::session_stores().client_sessions, kTenant,
                                            tavek::security::CLIENT_SESSION_HOURS,
                                            tavek::security::CLIENT_IDLE_MINUTES);
    return w;
  }();
  return *w;
}

// Builds by hand the request a listener would pass on, so no socket is timed. The request line
// repeats method, target and version and has to agree with them. Reading the token calls world(),
// so the state exists before any request does.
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

// Times the report through routing, session check and reply. The request is built once outside the
// loop and each round gets a fresh reply. Any status but 200 throws, so a quick error reply can
// never be timed as a report.
void BM_ReadinessRoute(benchmark::State& state) {
  const http::Request r = get("/api/client/zatca/production-readiness");
  for (auto _ : state) {
    http::Reply reply;
    http::handle_request(r, reply);
    if (reply.status() != 200) throw std::runtime_error("readiness: " + reply.body());
    benchmark::DoNotOptimize(reply.body().size());
  }
}

// The floor for the readiness route: the costly calls alone, without request handling. Each round
// opens its own connection, so that cost is part of the reference.
void BM_ReadinessDirect(benchmark::State& state) {
  world();
  for (auto _ : state) {
    store::Connection c = store::conn();
    benchmark::DoNotOptimize(store::database_integrity_summary(&c));
    benchmark::DoNotOptimize(einvoice::zatca_sdk_status(einvoice::toolchain_settings()).to_json());
    // The newest backup of kTenant is the one planted in world(), as the request benchmark works
    // on the other tenant and is rolled back. A failed verification throws, so the reference
    // counts only full verifications.
    const auto row = c.query_one("SELECT * FROM server_backups WHERE tenant_id=? ORDER BY id DESC LIMIT 1",
                                 Json::array({kTenant}));
    if (!tavek::security::verify_backup_integrity(row)) throw std::runtime_error("backup not verified");
  }
}

// Has the same form as BM_ReadinessRoute, which is its reference in main: a ratio of 1.05 would
// mean that the view adds 5% to the report.
void BM_PreparationRoute(benchmark::State& state) {
  const http::Request r = get("/api/client/zatca/production-preparation");
  for (auto _ : state) {
    http::Reply reply;
    http::handle_request(r, reply);
    if (reply.status() != 200) throw std::runtime_error("preparation: " + reply.body());
    benchmark::DoNotOptimize(reply.body().size());
  }
}

// The rollback lets every round start from the same rows, so neither backups nor generated
// requests pile up and slow the later rounds.
void BM_GenerateCsr(benchmark::State& state) {
  world();
  for (auto _ : state) {
    tavek::bench::rolled_back([](store::LockedConnection& c) {
      benchmark::DoNotOptimize(einvoice::zatca_generate_production_csr(c, kCsrTenant, true));
    });
  }
}

// The floor for BM_GenerateCsr. Finding the executable, making the directory and writing the
// configuration happen before the loop, so only the three runs are timed.
void BM_OpensslRunsDirect(benchmark::State& state) {
  world();
  const einvoice::ToolchainSettings s = einvoice::toolchain_settings();
  const std::string openssl = einvoice::zatca_openssl_executable(s);
  const fs::path ws = world().dir / "direct";
  fs::create_directories(ws);
  std::string config;
  // Only the text is kept, since the connection belongs to the section. The profile is that of
  // kTenant, while BM_GenerateCsr uses kCsrTenant; world() gave both the same identity values.
  tavek::bench::rolled_back([&](store::LockedConnection& c) {
    config = einvoice::zatca_production_csr_config_text(einvoice::zatca_live_profile_row(c, kTenant));
  });
  tavek::files::write_in_place(ws / "config.cnf", config, 0600);
  // Fixed paths: each round writes its key and request over those of the round before.
  const std::string key = (ws / "key.pem").string(), csr = (ws / "req.csr").string();
  for (auto _ : state) {
    // The order is a chain: the first run writes the key, the second signs a request with it, and
    // the third verifies that request. A failed run throws instead of being timed.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"ecparam", "-name", "secp256k1", "-genkey", "-noout", "-out", key},
          std::vector<std::string>{"req", "-new", "-sha256", "-key", key, "-extensions", "v3_req", "-config",
                                   (ws / "config.cnf").string(), "-out", csr},
          std::vector<std::string>{"req", "-in", csr, "-noout", "-verify"}}) {
      if (!einvoice::run_openssl(openssl, args, ws, s).ok()) throw std::runtime_error("openssl run failed");
    }
  }
}

// Three repetitions make the library report a median, which RatioReporter keeps: 10, 11 and 30 ms
// count as 11. Both sides of a ratio need the same unit, because the stored times are already
// converted to it.
BENCHMARK(BM_ReadinessRoute)->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_ReadinessDirect)->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_PreparationRoute)->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_GenerateCsr)->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_OpensslRunsDirect)->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  // Called first so that the costly set-up is done before any benchmark starts and before standard
  // output is redirected.
  world();
  // The access log shares standard output with the report: the log goes to /dev/null while the
  // benchmarks run, the report to a copy of the original output.
  std::fflush(stdout);
  const int report_fd = ::dup(STDOUT_FILENO);
  std::ofstream report("/dev/fd/" + std::to_string(report_fd));
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null_fd, STDOUT_FILENO);
  tavek::bench::RatioReporter reporter;
  // The reporter keeps only a pointer to the stream, so report is declared before it and outlives
  // it.
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&report);
  const bool ok = tavek::bench::run_benchmarks(argc, argv, reporter);
  // Both flushes come before the original output is restored: the first puts the table ahead of
  // the ratios, the second sends log text still in the buffer to /dev/null instead of the console.
  report.flush();
  std::fflush(stdout);
  ::dup2(report_fd, STDOUT_FILENO);
  if (!ok) return 1;
  // Prints the first name's time over the second's: 12 ms against 10 ms gives 1.20. Nothing is
  // printed when either side has no time, for instance when a filter left it out.
  reporter.print_ratio("production readiness route against its direct calls", "BM_ReadinessRoute",
                       "BM_ReadinessDirect");
  reporter.print_ratio("production preparation route against the readiness route", "BM_PreparationRoute",
                       "BM_ReadinessRoute");
  reporter.print_ratio("production request, rolled back, against its three openssl runs", "BM_GenerateCsr",
                       "BM_OpensslRunsDirect");
  return 0;
}
