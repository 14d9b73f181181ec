// Whole-document save and load of a large tenant, against plain SQLite doing the same row work in
// the same run: the reference writes the very rows the store writes (same keys, side columns,
// payload texts and mirror, already made) in one transaction with prepared statements, and reads
// the payload texts back. The program ends by printing the two ratios store / reference.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "bench/ratio_reporter.h"
#include "bench/stored_tenant.h"
#include "bench/tenant_shape.h"
#include "server/config.h"
#include "server/security/install_key.h"
#include "server/store/db.h"
#include "server/store/schema.h"
#include "server/store/tenant_data.h"

namespace {

using tavek::Json;
namespace store = tavek::store;
using tavek::bench::make_tenant;

// The reference side writes tenant id 1 as a literal in its SQL, so changing this value alone
// would make the two sides work on different tenants.
constexpr std::int64_t kTenant = 1;

using tavek::bench::StoredTenant;
using tavek::bench::TableRows;

// Holds the paths of both databases, the document to save and the rows the store made of it. It
// must stay where it was built, because three members refer to another member; world() therefore
// keeps it on the heap behind a pointer.
struct World {
  tavek::files::TempDir dir{"tavek-bench-"};
  std::filesystem::path store_db;
  std::filesystem::path reference_db;
  Json tenant;
  StoredTenant stored;
  // These references bind to the still empty `stored` and so must be declared after it. The later
  // assignment to `stored` fills the same object, so they then show the rows read back.
  const std::vector<TableRows>& rows = stored.rows;
  const std::string& company_text = stored.company_text;
  const std::string& mirror_text = stored.mirror_text;
};

void reference_persist(SQLite::Database& db, const World& w, std::int64_t revision);
SQLite::Database open_reference(const World& w, int flags);

World& world() {
  // Built once, on first use, and removed with its folder at exit.
  static const std::unique_ptr<World> w = [] {
    auto w = std::make_unique<World>();
    tavek::server::install_config(
        tavek::server::ServerConfig::load({{"TAVEK_SECURITY_KEY", "bench key"}}, w->dir.path()));
    w->store_db = w->dir / "store.db";
    w->reference_db = w->dir / "reference.db";
    // Both files get the same schema, tenant row and journal mode, so that a difference in time
    // comes from the code that writes and not from the files.
    for (const auto& path : {w->store_db, w->reference_db}) {
      store::Connection c(path);
      store::create_schema(c);
      c.execute(
          "INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(1,'TV-000001','bench','2025-01-01')");
      c.commit();
      // SQLite cannot switch to WAL inside a transaction, hence the commit first. The mode is kept
      // in the file, so connections opened later find it already set.
      c.query("PRAGMA journal_mode=WAL");
    }
    w->tenant = make_tenant({});
    store::Connection c(w->store_db);
    store::persist_normalized_data(c, kTenant, w->tenant);
    c.commit();

    // The rows are read back from the store's own database, so this has to follow the save above.
    w->stored = tavek::bench::read_stored_tenant(c);
    SQLite::Database reference = open_reference(*w, SQLite::OPEN_READWRITE);
    // Fills the reference database before any timing. The load benchmarks then find rows even when
    // run alone, and the first timed reference save already meets existing rows, as the store's
    // does.
    reference_persist(reference, *w, 1);
    return w;
  }();
  return *w;
}

void BM_StorePersist(benchmark::State& state) {
  World& w = world();
  store::Connection c(w.store_db);
  // The commit is timed along with the save, to match the COMMIT inside reference_persist. Opening
  // the connection and building the world fall outside the loop and are not timed.
  for (auto _ : state) {
    store::persist_normalized_data(c, kTenant, w.tenant);
    c.commit();
  }
}

// The store's rows, already made, written the plain way.
void reference_persist(SQLite::Database& db, const World& w, std::int64_t revision) {
  db.exec("BEGIN");
  SQLite::Statement company(db,
                            "INSERT INTO company_profiles(tenant_id,payload_json) VALUES(1,?) "
                            "ON CONFLICT(tenant_id) DO UPDATE SET payload_json=excluded.payload_json");
  // The text is bound without a copy, so the string must stay alive and unchanged until the
  // statement has run; it belongs to the world, which outlives the call.
  company.bindNoCopy(1, w.company_text);
  company.exec();
  tavek::bench::write_item_rows(db, w.rows);
  SQLite::Statement meta(
      db,
      "INSERT INTO tenant_meta(tenant_id,revision,updated_at) VALUES(1,?,'2025-06-15T12:00:00') "
      "ON CONFLICT(tenant_id) DO UPDATE SET revision=excluded.revision,updated_at=excluded.updated_at");
  meta.bind(1, revision);
  meta.exec();
  SQLite::Statement mirror(
      db,
      "INSERT INTO tenant_data(tenant_id,data_json,updated_at) VALUES(1,?,'2025-06-15T12:00:00') "
      "ON CONFLICT(tenant_id) DO UPDATE SET data_json=excluded.data_json,updated_at=excluded.updated_at");
  mirror.bindNoCopy(1, w.mirror_text);
  mirror.exec();
  db.exec("COMMIT");
}

SQLite::Database open_reference(const World& w, int flags) {
  SQLite::Database db(w.reference_db.string(), flags, 10000);
  // SQLite keeps this setting per connection, so it has to be given at each open.
  db.exec("PRAGMA foreign_keys=ON");
  return db;
}

void BM_ReferencePersist(benchmark::State& state) {
  World& w = world();
  SQLite::Database db = open_reference(w, SQLite::OPEN_READWRITE);
  // world() stored revision 1, so the first timed save writes 2. If the benchmark function is
  // entered again the count restarts, which the upsert accepts because it overwrites whatever
  // revision is there.
  std::int64_t revision = 1;
  for (auto _ : state) reference_persist(db, w, ++revision);
}

void BM_StoreLoad(benchmark::State& state) {
  World& w = world();
  store::Connection c(w.store_db);
  for (auto _ : state) benchmark::DoNotOptimize(store::load_normalized_data(c, kTenant));
}

// Reads every payload text back in stored order; with parse, also turns each into a JSON value.
void reference_load(benchmark::State& state, bool parse) {
  World& w = world();
  SQLite::Database db = open_reference(w, SQLite::OPEN_READONLY);
  for (auto _ : state) {
    std::vector<std::string> texts;
    Json doc = Json::object();
    SQLite::Statement company(db, "SELECT payload_json FROM company_profiles WHERE tenant_id=1");
    // The company text stays a string in both modes; `parse` affects the list rows alone.
    if (company.executeStep()) texts.push_back(company.getColumn(0).getString());
    for (const TableRows& t : w.rows) {
      // Rows with an equal sort_index need a second key to come back in a fixed order: seq for
      // events, item_id for the other tables.
      const char* order = t.table == "events" ? "sort_index,seq" : "sort_index,item_id";
      SQLite::Statement select(
          db, "SELECT payload_json FROM " + t.table + " WHERE tenant_id=1 ORDER BY " + order);
      Json items = Json::array();
      while (select.executeStep()) {
        // The column's text belongs to SQLite and is valid only until the next step, so both
        // branches build their own value from it at once.
        const SQLite::Column col = select.getColumn(0);
        if (parse)
          items.push_back(
              tavek::json::parse(std::string_view(col.getText(), static_cast<std::size_t>(col.getBytes()))));
        else
          texts.emplace_back(col.getText(), static_cast<std::size_t>(col.getBytes()));
      }
      // Without `parse` this stores an empty array, since the texts went into `texts` instead.
      doc[t.table] = std::move(items);
    }
    SQLite::Statement meta(db, "SELECT revision,updated_at FROM tenant_meta WHERE tenant_id=1");
    meta.executeStep();
    benchmark::DoNotOptimize(texts);
    benchmark::DoNotOptimize(doc);
  }
}

void BM_ReferenceLoad(benchmark::State& state) { reference_load(state, false); }
void BM_ReferenceLoadParsed(benchmark::State& state) { reference_load(state, true); }

BENCHMARK(BM_StorePersist)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ReferencePersist)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_StoreLoad)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ReferenceLoad)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(BM_ReferenceLoadParsed)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  // The store's time is divided by the reference's: 30 ms against 15 ms would give 2.00, just
  // within the target.
  reporter.print_ratio("persist ratio (target at most 2.00)", "BM_StorePersist", "BM_ReferencePersist");
  reporter.print_ratio("load ratio (target at most 2.00)", "BM_StoreLoad", "BM_ReferenceLoad");
  reporter.print_ratio("load ratio against a reference that also parses", "BM_StoreLoad",
                       "BM_ReferenceLoadParsed");
  return 0;
}
