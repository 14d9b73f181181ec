// The manual backup and the restore of a large tenant, against plain SQLite doing the same row work
// in the same run. The backup's reference reads the payload texts, inserts one row of the mirror's
// size and prunes; the restore's reads the backup row, inserts a copy of the mirror text and writes
// the ready-made item rows. For information the backup is also set against SQLite's online backup
// of a database that holds only this tenant.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "base/json_text.h"
#include "base/refusal.h"
#include "bench/ratio_reporter.h"
#include "bench/stored_tenant.h"
#include "bench/tenant_shape.h"
#include "server/config.h"
#include "server/recovery/backup_restore.h"
#include "server/store/db.h"
#include "server/store/schema.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"

namespace {

using tavek::Json;
namespace store = tavek::store;

constexpr std::int64_t kTenant = 1;
constexpr const char* kPrune =
    "DELETE FROM server_backups WHERE tenant_id=1 AND id NOT IN "
    "(SELECT id FROM server_backups WHERE tenant_id=1 ORDER BY id DESC LIMIT 30)";

struct World {
  tavek::files::TempDir dir{"tavek-bench-"};
  std::filesystem::path store_db;
  std::filesystem::path only_tenant_db;  // the tenant and nothing else, for the online backup
  tavek::bench::StoredTenant stored;
};

World& world() {
  static const std::unique_ptr<World> w = [] {
    auto w = std::make_unique<World>();
    tavek::server::install_config(
        tavek::server::ServerConfig::load({{"TAVEK_SECURITY_KEY", "bench key"}}, w->dir.path()));
    w->store_db = tavek::server::config().DB_PATH;  // where the sections open their connections
    w->only_tenant_db = w->dir / "only_tenant.db";
    Json tenant = tavek::bench::make_tenant({});
    for (const auto& path : {w->store_db, w->only_tenant_db}) {
      store::Connection c(path);
      store::create_schema(c);
      c.execute(
          "INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(1,'TV-000001','bench','2025-01-01')");
      Json copy = tenant;
      store::persist_normalized_data(c, kTenant, copy);
      c.commit();
      c.query("PRAGMA journal_mode=WAL");
    }
    store::Connection c(w->store_db);
    w->stored = tavek::bench::read_stored_tenant(c);
    std::printf("tenant document: %.1f MB as JSON\n",
                static_cast<double>(w->stored.mirror_text.size()) / 1e6);
    // The backup and the restore run in locked sections on the held database's idle handles, as the
    // server's do; with no checkpointer thread their commits checkpoint by themselves, as the
    // reference's do.
    store::open_keepalive_connection();
    store::stop_log_checkpointer();
    return w;
  }();
  return *w;
}

SQLite::Database open_plain(const World& w) {
  SQLite::Database db(w.store_db.string(), SQLite::OPEN_READWRITE, 10000);
  db.exec("PRAGMA foreign_keys=ON");
  return db;
}

void BM_ManualBackup(benchmark::State& state) {
  world();
  for (auto _ : state) {
    benchmark::DoNotOptimize(store::locked_section(
        [](store::LockedConnection& c) { return tavek::recovery::take_manual_backup(c, kTenant); }));
  }
}

void BM_ReferenceBackup(benchmark::State& state) {
  World& w = world();
  SQLite::Database db = open_plain(w);
  for (auto _ : state) {
    db.exec("BEGIN");
    std::vector<std::string> texts;
    SQLite::Statement company(db, "SELECT payload_json FROM company_profiles WHERE tenant_id=1");
    if (company.executeStep()) texts.push_back(company.getColumn(0).getString());
    for (const auto& t : w.stored.rows) {
      SQLite::Statement select(
          db, "SELECT payload_json FROM " + t.table + " WHERE tenant_id=1 ORDER BY sort_index");
      while (select.executeStep()) texts.push_back(select.getColumn(0).getString());
    }
    SQLite::Statement insert(
        db,
        "INSERT INTO server_backups(tenant_id,created_at,revision,data_json,reason,actor,"
        "sha256,signature) VALUES(1,'2025-06-15T12:00:00',1,?,'manual','tenant','','')");
    insert.bindNoCopy(1, w.stored.mirror_text);
    insert.exec();
    db.exec(kPrune);
    db.exec("COMMIT");
    benchmark::DoNotOptimize(texts);
  }
}

void BM_Restore(benchmark::State& state) {
  world();
  // The reference's rows are unsigned; a signed one to start from, and each restore leaves the next.
  store::locked_section([](store::LockedConnection& c) { tavek::recovery::take_manual_backup(c, kTenant); });
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(store::locked_section([](store::LockedConnection& c) {
        // The newest signed backup holds the same document, so every round restores alike.
        const std::int64_t id =
            c.query_one("SELECT max(id) AS id FROM server_backups WHERE tenant_id=1 AND signature<>''")
                ->at("id")
                .get<std::int64_t>();
        return tavek::recovery::restore_server_backup(c, kTenant, id);
      }));
    } catch (const tavek::Refusal& refusal) {
      state.SkipWithError(refusal.what());
    }
  }
}

void BM_ReferenceRestore(benchmark::State& state) {
  World& w = world();
  SQLite::Database db = open_plain(w);
  for (auto _ : state) {
    db.exec("BEGIN");
    SQLite::Statement row(db, "SELECT * FROM server_backups WHERE tenant_id=1 ORDER BY id DESC LIMIT 1");
    row.executeStep();
    std::string copy = row.getColumn("data_json").getString();
    SQLite::Statement insert(
        db,
        "INSERT INTO server_backups(tenant_id,created_at,revision,data_json,reason,actor,"
        "sha256,signature) VALUES(1,'2025-06-15T12:00:00',1,?,'pre_restore','system','','')");
    insert.bindNoCopy(1, w.stored.mirror_text);
    insert.exec();
    tavek::bench::write_item_rows(db, w.stored.rows);
    SQLite::Statement mirror(
        db, "UPDATE tenant_data SET data_json=?, updated_at='2025-06-15T12:00:00' WHERE tenant_id=1");
    mirror.bindNoCopy(1, w.stored.mirror_text);
    mirror.exec();
    db.exec(kPrune);
    db.exec("COMMIT");
    benchmark::DoNotOptimize(copy);
  }
}

void BM_OnlineBackup(benchmark::State& state) {
  World& w = world();
  const std::filesystem::path to = w.dir / "online_copy.db";
  for (auto _ : state) {
    std::filesystem::remove(to);
    store::backup_database(w.only_tenant_db, to);
  }
}

BENCHMARK(BM_ManualBackup)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ReferenceBackup)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_Restore)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ReferenceRestore)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_OnlineBackup)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  reporter.print_ratio("manual backup ratio (target at most 3.00)", "BM_ManualBackup", "BM_ReferenceBackup");
  reporter.print_ratio("restore ratio (target at most 5.00)", "BM_Restore", "BM_ReferenceRestore");
  reporter.print_ratio("manual backup against the online backup of the tenant's database", "BM_ManualBackup",
                       "BM_OnlineBackup");
  return 0;
}
