// The preventive order pass that runs on every read of a tenant's data, against the document load
// it starts with, in the same run. The tenant has 2,000 assets with three plans each: 1,000 plans
// are due and already served by one of the 5,000 orders, the rest are not due. A second tenant of
// the same shape has 200 more plans due and unserved; its pass is rolled back after each
// iteration, and so is the reference that loads and persists it. The passes run in locked sections,
// as the reads run them; the references on plain connections.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/files.h"
#include "base/json_text.h"
#include "bench/ratio_reporter.h"
#include "bench/tenant_shape.h"
#include "server/config.h"
#include "server/store/db.h"
#include "server/store/schema.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"
#include "server/technicians/preventive.h"

namespace {

using tavek::Json;
namespace store = tavek::store;

constexpr std::int64_t kServed = 1;  // nothing to make
constexpr std::int64_t kToMake = 2;  // 200 orders to make

constexpr int kServedPlans = 1000;
constexpr int kNewPlans = 200;

// Every plan not due, then 1,000 of them due and served by orders, and (for the second tenant)
// 200 more due with no order.
Json preventive_tenant(bool with_new) {
  tavek::bench::Sizes sizes;
  sizes.plans_per_asset = 3;
  Json data = tavek::bench::make_tenant(sizes);
  Json& assets = data["assets"];
  Json& orders = data["orders"];
  for (Json& asset : assets)
    for (Json& plan : asset["maintenancePlans"]) {
      plan["status"] = "active";
      plan["frequency"] = "quarterly";
      plan["nextDate"] = "2999-01-01";
    }
  int served = 0;
  int fresh = 0;
  for (std::size_t a = 0; a < assets.size(); ++a) {
    Json& plan = assets[a]["maintenancePlans"][a % 3];
    if (served < kServedPlans) {
      plan["nextDate"] = "2025-01-15";
      Json& order = orders[static_cast<std::size_t>(served) * 5];
      order["assetId"] = assets[a]["id"];
      order["status"] = "assigned";  // not done, so no completion moves the plan on
      order["preventive"] = true;
      order["preventivePlanId"] = plan["id"];
      order["preventiveDueDate"] = "2025-01-15";
      ++served;
    } else if (with_new && fresh < kNewPlans) {
      plan["nextDate"] = "2025-02-01";
      ++fresh;
    }
  }
  return data;
}

struct World {
  tavek::files::TempDir dir{"tavek-bench-"};
  std::filesystem::path db;
};

World& world() {
  static const std::unique_ptr<World> w = [] {
    auto w = std::make_unique<World>();
    tavek::server::install_config(
        tavek::server::ServerConfig::load({{"TAVEK_SECURITY_KEY", "bench key"}}, w->dir.path()));
    w->db = tavek::server::config().DB_PATH;  // where the sections open their connections
    store::Connection c(w->db);
    store::create_schema(c);
    c.execute(
        "INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(1,'TV-000001','served','2025-01-01'),"
        "(2,'TV-000002','new','2025-01-01')");
    c.commit();
    c.query("PRAGMA journal_mode=WAL");
    Json served = preventive_tenant(false);
    Json to_make = preventive_tenant(true);
    store::persist_normalized_data(c, kServed, served);
    store::persist_normalized_data(c, kToMake, to_make);
    c.commit();
    // Served plans are settled once, as the first read after they were served would do.
    store::locked_section([](store::LockedConnection& locked) {
      tavek::technicians::ensure_preventive_orders(locked, kServed);
    });
    store::locked_section([](store::LockedConnection& locked) {
      store::Savepoint check(locked);  // never released: what the check makes is rolled back
      if (!tavek::technicians::ensure_preventive_orders(locked, kServed).made.empty() ||
          tavek::technicians::ensure_preventive_orders(locked, kToMake).made.size() != kNewPlans)
        throw std::logic_error("the benchmark tenants are not shaped as intended");
    });
    return w;
  }();
  return *w;
}

void BM_LoadReference(benchmark::State& state) {
  store::Connection c(world().db);
  for (auto _ : state) benchmark::DoNotOptimize(store::load_normalized_data(c, kServed));
}

void BM_EnsureNothingToMake(benchmark::State& state) {
  world();
  store::locked_section([&](store::LockedConnection& c) {
    for (auto _ : state) benchmark::DoNotOptimize(tavek::technicians::ensure_preventive_orders(c, kServed));
  });
}

void BM_LoadPersistReference(benchmark::State& state) {
  store::Connection c(world().db);
  for (auto _ : state) {
    store::TenantDocument doc = store::load_normalized_data(c, kToMake);
    benchmark::DoNotOptimize(store::persist_normalized_data(c, kToMake, doc.data));
    c.rollback();
  }
}

void BM_EnsureMaking200(benchmark::State& state) {
  world();
  store::locked_section([&](store::LockedConnection& c) {
    for (auto _ : state) {
      store::Savepoint turn(c);  // never released: each turn's orders are rolled back
      benchmark::DoNotOptimize(tavek::technicians::ensure_preventive_orders(c, kToMake));
    }
  });
}

BENCHMARK(BM_LoadReference)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_EnsureNothingToMake)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_LoadPersistReference)->Unit(benchmark::kMillisecond)->MinTime(1);
BENCHMARK(BM_EnsureMaking200)->Unit(benchmark::kMillisecond)->MinTime(1);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  // Each ratio sets the pass against a reference measured at another moment, on a machine whose
  // load changes from one second to the next.
  if (!tavek::bench::run_benchmarks(argc, argv, reporter, tavek::bench::shuffled_turns(9))) return 1;
  reporter.print_ratio("nothing to make against the load (target at most 1.25)", "BM_EnsureNothingToMake",
                       "BM_LoadReference");
  reporter.print_ratio("200 to make against load and persist (target at most 1.40)", "BM_EnsureMaking200",
                       "BM_LoadPersistReference");
  return 0;
}
