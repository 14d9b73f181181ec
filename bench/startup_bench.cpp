// Start-up of the built server on a 100 MB production database written through the store (two
// tenants with clients and orders, the tenant_data mirror):
// - BM_NormalRestart, from the start of a program folder that has started on that database before
//   to its listening port, against BM_QuickAndForeignKeyCheck, SQLite's quick_check and
//   foreign_key_check of the same file: a normal start reads the data guard's summary and the
//   integrity check, one whole pass each, and should stay within three such passes;
// - BM_SparseRecoveryStart, a start that replaces a tenant shell by the 100 MB copy of an earlier
//   installation beside it, against BM_OnlineBackup, SQLite's online backup of that copy;
// - BM_AdoptionStart, the first start of an empty program folder (and a user without an anchor)
//   that adopts the 100 MB database of an earlier installation beside it, against the same backup.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/files.h"
#include "bench/ratio_reporter.h"
#include "bench/tenant_shape.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/recovery/sparse_recovery.h"
#include "server/security/install_key.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/tenant_data.h"
#include "tests/support/ports.h"

namespace {

namespace fs = std::filesystem;
using namespace tavek;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kCodes = {"TV-000001", "TV-000002"};

using tavek::testing::free_port;
using tavek::testing::port_open;

// <root>/inst/TavekPro with the server and its pages; the user's folders under <root>/home.
struct Installation {
  files::TempDir root{"tavek-startup-bench-"};
  fs::path base = root / "inst" / "TavekPro";

  Installation() {
    fs::create_directories(base);
    fs::create_directories(root / "home");
    fs::copy_file(fs::path(TAVEK_DIST_DIR) / "TavekProServer", base / "TavekProServer");
    fs::copy(fs::path(TAVEK_DIST_DIR) / "web", base / "web", fs::copy_options::recursive);
  }
  platform::Environment env(std::uint16_t port) const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", (root / "home").string()},
            {"LOCALAPPDATA", (root / "home" / "local").string()},
            {"TAVEK_PORT", std::to_string(port)}};
  }
  // Seconds from the start of the program to its listening port; the program is stopped after.
  double start_to_listening() const {
    const std::uint16_t port = free_port();
    platform::ChildOptions o;
    o.argv = {(base / "TavekProServer").string()};
    o.cwd = base;
    o.env = env(port);
    const auto t0 = Clock::now();
    platform::Child child = platform::Child::start(o);
    while (!port_open(port)) {
      if (child.poll()) throw std::runtime_error("the server stopped during its start");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    child.terminate();
    child.wait(60);
    return seconds;
  }
};

// The production database of a busy installation, written through the store.
void write_database(const fs::path& folder) {
  server::install_config(server::ServerConfig::load({}, folder));
  security::reset_security_key_cache();
  security::security_key();
  store::init_db();
  store::Connection c(folder / "tavek_v09.db");
  bench::Sizes n;
  n.orders = 26000;
  n.clients = 6000;
  n.assets = 8500;
  n.contracts = 1500;
  n.receipts = 4000;
  std::int64_t id = 0;
  for (const std::string& code : kCodes) {
    c.execute("INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(?,?,?,?)",
              Json::array({++id, code, "مؤسسة " + code, "2026-01-01T10:00:00"}));
    Json data = bench::make_tenant(n);
    store::persist_normalized_data(c, id, data);
    c.commit();
  }
  store::close_keepalive_connection();
}

// The shell of the same tenants that a sign-in on a fresh installation leaves.
void write_shell(const fs::path& db) {
  store::init_db();
  store::Connection c(db);
  std::int64_t id = 0;
  for (const std::string& code : kCodes)
    c.execute("INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(?,?,?,?)",
              Json::array({++id, code, "مؤسسة " + code, "2026-01-01T10:00:00"}));
  c.commit();
  store::close_keepalive_connection();
}

struct World {
  Installation normal;      // a folder that has started on its database before
  Installation recovering;  // a shell, with the normal database as an earlier installation beside it
  fs::path candidate = recovering.root / "inst" / "TavekPro_v1.0.5" / "tavek_v09.db";
  Installation adopting;  // no database, the normal one with its key as an earlier installation beside it
  fs::path earlier = adopting.root / "inst" / "TavekPro_v1.0.5";
  files::TempDir scratch{"tavek-startup-bench-copy-"};

  World() {
    write_database(normal.base);
    normal.start_to_listening();
    fs::create_directories(candidate.parent_path());
    files::atomic_write(candidate.parent_path() / "VERSION.txt", "");
    recovery::sqlite_backup(normal.base / "tavek_v09.db", candidate);
    server::install_config(server::ServerConfig::load({}, recovering.base));
    write_shell(recovering.base / "tavek_v09.db");
    fs::copy_file(recovering.base / "tavek_v09.db", scratch / "shell.db");
    fs::create_directories(earlier);
    files::atomic_write(earlier / "VERSION.txt", "");
    recovery::sqlite_backup(normal.base / "tavek_v09.db", earlier / "tavek_v09.db");
    fs::copy_file(normal.base / ".tavek_security_key", earlier / ".tavek_security_key");
    std::printf("database: %.1f MB\n",
                static_cast<double>(fs::file_size(normal.base / "tavek_v09.db")) / 1e6);
  }
  // The recovering folder back to its shell, as before its first start.
  void reset_recovering() {
    const fs::path& b = recovering.base;
    recovery::remove_with_side_files(b / "tavek_v09.db");
    fs::copy_file(scratch / "shell.db", b / "tavek_v09.db");
    for (const char* p : {"profile_guard_backups", ".tavek_sparse_profile_recovery.json",
                          "tavek_qa_snapshots", ".tavek_data_profile_guard.json"})
      fs::remove_all(b / p);
    fs::remove_all(recovering.root / "home" / "local");
  }
  // The adopting folder back to holding only the programs, and its user without an anchor.
  void reset_adopting() {
    for (const auto& entry : fs::directory_iterator(adopting.base)) {
      const std::string name = entry.path().filename().string();
      if (name != "TavekProServer" && name != "web") fs::remove_all(entry.path());
    }
    fs::remove_all(adopting.root / "home" / "local");
  }
};

World& world() {
  static World w;
  return w;
}

void BM_NormalRestart(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(world().normal.start_to_listening());
}

void BM_QuickAndForeignKeyCheck(benchmark::State& state) {
  const std::string db = (world().normal.base / "tavek_v09.db").string();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    SQLite::Database c(db, SQLite::OPEN_READONLY);
    SQLite::Statement q(c, "PRAGMA quick_check");
    while (q.executeStep()) benchmark::DoNotOptimize(q.getColumn(0).getText());
    SQLite::Statement f(c, "PRAGMA foreign_key_check");
    while (f.executeStep()) benchmark::DoNotOptimize(f.getColumn(0).getText());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

void BM_SparseRecoveryStart(benchmark::State& state) {
  for (auto _ : state) {
    world().reset_recovering();
    state.SetIterationTime(world().recovering.start_to_listening());
  }
}

void BM_AdoptionStart(benchmark::State& state) {
  for (auto _ : state) {
    world().reset_adopting();
    state.SetIterationTime(world().adopting.start_to_listening());
  }
}

void BM_OnlineBackup(benchmark::State& state) {
  const fs::path copy = world().scratch / "backup.db";
  for (auto _ : state) {
    recovery::remove_with_side_files(copy);
    const auto t0 = Clock::now();
    recovery::sqlite_backup(world().candidate, copy);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

BENCHMARK(BM_NormalRestart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3);
BENCHMARK(BM_QuickAndForeignKeyCheck)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(3);
BENCHMARK(BM_SparseRecoveryStart)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3);
BENCHMARK(BM_AdoptionStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);
BENCHMARK(BM_OnlineBackup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  reporter.print_ratio("normal restart against quick and foreign-key check", "BM_NormalRestart",
                       "BM_QuickAndForeignKeyCheck");
  reporter.print_ratio("sparse recovery start against online backup", "BM_SparseRecoveryStart",
                       "BM_OnlineBackup");
  reporter.print_ratio("adoption start against online backup", "BM_AdoptionStart", "BM_OnlineBackup");
  return 0;
}
