// The institution's whole-document save as a client sees it: PUT /api/client/data on a new loopback
// connection per request, through the listener, the handler, the route and the real technician
// follow-up, against persist_normalized_data and a commit called directly with the same document on
// the same database. Sizes: a new tenant's initial document and the measured tenant at 1/64, 1/16,
// 1/4 and 1. Bodies are made before timing, two per size that differ in their first event (so every
// save writes its audit row), sent in turn with the revision of the previous reply spliced in.
//
// Each is run five times and judged on its median, so that one repetition slowed by the rest of a
// busy machine moves no ratio. Printed: save request / direct persist per size (target at most
// 3.0); the cost per MB of body at size 1 over that at 1/4 (target at most 1.5: a step that scans a
// list per item shows as about 4); requests per second for the initial document (goal at least
// 1,000).
//
// The same route and its read, GET /api/client/data, are also run on tenants of 100, 1,000, 10,000
// and 50,000 list items (the measured tenant's lists scaled alike), three times each, judged on the
// median: printed are the cost per item of each at every size and, on lines of their own, the cost
// per item at 50,000 over that at 1,000 (target at most 1.0, with room for the machine's noise: a
// cost that grows faster than the items shows as well above it).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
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

namespace {

using tavek::Json;
namespace http = tavek::http;
namespace server = tavek::server;
namespace store = tavek::store;

struct Size {
  const char* name;
  int divisor;  // 0: the initial document of a new tenant
};
const Size kSizes[] = {{"initial", 0}, {"1_64", 64}, {"1_16", 16}, {"1_4", 4}, {"1", 1}};
constexpr int kSizeCount = sizeof kSizes / sizeof kSizes[0];

// Save tenants are 10 + index, reference tenants 20 + index, item-count tenants 30 + index.
std::int64_t save_tenant(int index) { return 10 + index; }
std::int64_t reference_tenant(int index) { return 20 + index; }
std::int64_t items_tenant(int index) { return 30 + index; }

const int kItemCounts[] = {100, 1000, 10000, 50000};
constexpr int kItemSizeCount = sizeof kItemCounts / sizeof kItemCounts[0];

Json make_document(const Size& size) {
  if (size.divisor == 0) return store::empty_data("مؤسسة جديدة", "0500000000");
  tavek::bench::Sizes n;
  auto scaled = [&](int v) { return std::max(1, v / size.divisor); };
  n.orders = scaled(n.orders);
  n.clients = scaled(n.clients);
  n.assets = scaled(n.assets);
  n.contracts = scaled(n.contracts);
  n.receipts = scaled(n.receipts);
  return tavek::bench::make_tenant(n);
}

// The measured tenant with every list scaled so that the lists hold about `items` items in all.
Json make_items_document(int items) {
  tavek::bench::Sizes n;
  const int all = n.orders + n.clients + n.assets + n.contracts + n.receipts + n.events + n.techs;
  auto scaled = [&](int v) { return std::max(1, static_cast<int>(static_cast<long long>(v) * items / all)); };
  n.orders = scaled(n.orders);
  n.clients = scaled(n.clients);
  n.assets = scaled(n.assets);
  n.contracts = scaled(n.contracts);
  n.receipts = scaled(n.receipts);
  n.events = scaled(n.events);
  n.techs = scaled(n.techs);
  return tavek::bench::make_tenant(n);
}

std::size_t list_items(const Json& doc) {
  std::size_t count = 0;
  for (const auto& [name, v] : doc.items())
    if (v.is_array()) count += v.size();
  return count;
}

// One body, cut where the revision goes: head + revision + tail.
struct Body {
  std::string head = "{\"baseRevision\": ";
  std::string tail;
  Json document;
};

struct SizeWorld {
  Body bodies[2];
  std::string token;
  std::int64_t revision = 0;
  int turn = 0;
  std::size_t items = 0;
};

struct World {
  tavek::files::TempDir dir{"tavek-save-bench-"};
  std::unique_ptr<http::Server> listener;
  std::thread serving;
  SizeWorld sizes[kSizeCount];
  SizeWorld item_sizes[kItemSizeCount];

  World() {
    server::install_config(server::ServerConfig::load(
        {{"TAVEK_PORT", "8765"}, {"TAVEK_SECURITY_KEY", "save bench key"}}, dir.path()));
    store::init_db();
    store::open_keepalive_connection();
    store::Connection c = store::conn();
    std::vector<std::int64_t> tenants;
    for (int i = 0; i < kSizeCount; ++i) tenants.insert(tenants.end(), {save_tenant(i), reference_tenant(i)});
    for (int i = 0; i < kItemSizeCount; ++i) tenants.push_back(items_tenant(i));
    for (std::int64_t id : tenants)
      c.execute("INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(?,?,?,?)",
                Json::array({id, "TV-" + std::to_string(100000 + id), "bench", "2026-01-01T08:00:00"}));
    c.commit();
    for (int i = 0; i < kSizeCount; ++i) prepare(sizes[i], make_document(kSizes[i]), save_tenant(i));
    for (int i = 0; i < kItemSizeCount; ++i) {
      prepare(item_sizes[i], make_items_document(kItemCounts[i]), items_tenant(i));
      // Stored once before the clock starts, so that the first read finds the whole tenant.
      Json stored = item_sizes[i].bodies[0].document;
      item_sizes[i].revision = store::persist_normalized_data(c, items_tenant(i), stored).revision;
      c.commit();
    }
    http::ServerOptions o;
    listener = std::make_unique<http::Server>(o, http::handle_request, http::listener_error_reply);
    serving = std::thread([this] { listener->serve_forever(); });
  }
  static void prepare(SizeWorld& s, const Json& doc, std::int64_t tenant) {
    for (int k = 0; k < 2; ++k) {
      Json variant = doc;
      variant["events"][0]["text"] = "تم حفظ بيانات المؤسسة، النسخة " + std::to_string(k + 1);
      s.bodies[k].tail = ", \"data\": " + tavek::json::compact(variant) + "}";
      s.bodies[k].document = std::move(variant);
    }
    s.items = list_items(doc);
    s.token = tavek::security::new_session(tavek::security::session_stores().client_sessions, tenant,
                                           tavek::security::CLIENT_SESSION_HOURS,
                                           tavek::security::CLIENT_IDLE_MINUTES);
  }

  ~World() {
    listener->stop();
    serving.join();
    store::close_keepalive_connection();
  }
};

World& world() {
  static World w;
  return w;
}

// One request on a new connection; the whole reply until the server closes.
std::string exchange(std::uint16_t port, std::initializer_list<std::string_view> parts) {
  return tavek::bench::exchange_text(port, parts);
}

void save_requests(benchmark::State& state, SizeWorld& s) {
  const std::uint16_t port = world().listener->port();
  for (auto _ : state) {
    const Body& body = s.bodies[s.turn];
    s.turn ^= 1;
    const std::string revision = std::to_string(s.revision);
    const std::size_t length = body.head.size() + revision.size() + body.tail.size();
    const std::string headers =
        "PUT /api/client/data HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + s.token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    const std::string reply = exchange(port, {headers, body.head, revision, body.tail});
    const std::size_t split = reply.find("\r\n\r\n");
    const auto parsed =
        split == std::string::npos ? std::nullopt : tavek::json::try_parse(reply.substr(split + 4));
    if (reply.compare(0, 12, "HTTP/1.0 200") != 0 || !parsed || !parsed->contains("revision") ||
        parsed->value("ok", false) != true) {
      state.SkipWithError(("save refused: " + reply.substr(0, 400)).c_str());
      break;
    }
    s.revision = parsed->at("revision").get<std::int64_t>();
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(s.bodies[0].head.size() + s.bodies[0].tail.size()));
}

void BM_SaveRequest(benchmark::State& state, int index) { save_requests(state, world().sizes[index]); }

void BM_SaveItems(benchmark::State& state, int index) {
  // The reads before made the due preventive orders and stored them under a new revision.
  SizeWorld& s = world().item_sizes[index];
  store::Connection c = store::conn();
  const auto meta =
      c.query_one("SELECT revision FROM tenant_meta WHERE tenant_id=?", Json::array({items_tenant(index)}));
  if (meta) s.revision = meta->at("revision").get<std::int64_t>();
  save_requests(state, s);
}

void BM_ReadItems(benchmark::State& state, int index) {
  World& w = world();
  const SizeWorld& s = w.item_sizes[index];
  const std::uint16_t port = w.listener->port();
  const std::string request =
      "GET /api/client/data HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + s.token + "\r\n\r\n";
  // The first read makes and stores the tenant's due preventive orders: it is not timed.
  exchange(port, {request});
  // The client keeps the head and counts the body's bytes, as a reader that hands them on would:
  // gathering a 34 MB reply into one string grown by doubling would time the client's own page
  // faults, which the large tenant has and the small one does not.
  std::string head;
  std::size_t body_bytes = 0;
  for (auto _ : state) {
    head.clear();
    body_bytes = 0;
    bool in_head = true;
    tavek::bench::exchange_chunks(port, {request}, [&](const char* data, std::size_t size) {
      std::string_view chunk(data, size);
      if (in_head) {
        const std::size_t kept = head.size();
        head.append(chunk.substr(0, std::min<std::size_t>(chunk.size(), 64 * 1024)));
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) return;
        in_head = false;
        chunk.remove_prefix(std::min(chunk.size(), end + 4 - kept));
        head.resize(end + 4);
      }
      body_bytes += chunk.size();
    });
    const std::size_t at = head.find("\r\nContent-Length: ");
    const bool whole =
        at != std::string::npos &&
        std::to_string(body_bytes) == head.substr(at + 18, head.find("\r\n", at + 18) - at - 18);
    if (head.compare(0, 12, "HTTP/1.0 200") != 0 || !whole) {
      state.SkipWithError(("read refused or cut short: " + head.substr(0, 400)).c_str());
      break;
    }
  }
}

void BM_DirectPersist(benchmark::State& state, int index) {
  World& w = world();
  SizeWorld& s = w.sizes[index];
  store::Connection c = store::conn();
  int turn = 0;
  for (auto _ : state) {
    store::persist_normalized_data(c, reference_tenant(index), s.bodies[turn].document);
    c.commit();
    turn ^= 1;
  }
}

std::string name(const char* kind, int index) { return std::string(kind) + "/" + kSizes[index].name; }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < kSizeCount; ++i) {
    benchmark::RegisterBenchmark(name("BM_SaveRequest", i).c_str(), BM_SaveRequest, i)
        ->UseRealTime()
        ->MinTime(0.5)
        ->Repetitions(5)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(name("BM_DirectPersist", i).c_str(), BM_DirectPersist, i)
        ->UseRealTime()
        ->MinTime(0.5)
        ->Repetitions(5)
        ->Unit(benchmark::kMicrosecond);
  }
  for (int i = 0; i < kItemSizeCount; ++i) {
    const std::string items = std::to_string(kItemCounts[i]);
    benchmark::RegisterBenchmark(("BM_ReadItems/" + items).c_str(), BM_ReadItems, i)
        ->UseRealTime()
        ->MinTime(0.5)
        ->Repetitions(3)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("BM_SaveItems/" + items).c_str(), BM_SaveItems, i)
        ->UseRealTime()
        ->MinTime(0.5)
        ->Repetitions(3)
        ->Unit(benchmark::kMicrosecond);
  }
  world();  // before the clock starts: the documents, bodies and sessions are made once
  // The handler writes an access-log line per request on standard output.
  tavek::bench::RatioReporter reporter;
  if (!tavek::bench::run_benchmarks_quietly(argc, argv, reporter)) return 1;
  for (int i = 0; i < kSizeCount; ++i)
    reporter.print_ratio("save request / direct persist, size " + std::string(kSizes[i].name),
                         name("BM_SaveRequest", i), name("BM_DirectPersist", i));
  const World& w = world();
  auto per_mb = [&](int index) {
    const double mb =
        static_cast<double>(w.sizes[index].bodies[0].head.size() + w.sizes[index].bodies[0].tail.size()) /
        1048576.0;
    return reporter.time_of(name("BM_SaveRequest", index)) / mb;
  };
  const double quarter = per_mb(3);
  const double whole = per_mb(4);
  if (quarter > 0 && whole > 0)
    std::printf("save cost per MB of body, size 1 / size 1_4 = %.2f\n", whole / quarter);
  const double initial_us = reporter.time_of(name("BM_SaveRequest", 0));
  if (initial_us > 0) std::printf("save requests per second, initial document = %.0f\n", 1e6 / initial_us);
  for (const char* kind : {"BM_ReadItems", "BM_SaveItems"}) {
    auto per_item = [&](int index) {
      const double us = reporter.time_of(std::string(kind) + "/" + std::to_string(kItemCounts[index]));
      return us / static_cast<double>(w.item_sizes[index].items);
    };
    for (int i = 0; i < kItemSizeCount; ++i)
      std::printf("%s cost per item at %d items (%zu in the lists) = %.2f us\n", kind, kItemCounts[i],
                  w.item_sizes[i].items, per_item(i));
    if (per_item(1) > 0 && per_item(3) > 0)
      std::printf("%s cost per item, 50000 / 1000 items (target at most 1.00) = %.2f\n", kind,
                  per_item(3) / per_item(1));
  }
  return 0;
}
