// The GET routes behind the real listener on loopback, each against a reference measured in the same
// run: the data read of a large tenant and a technician's order list (500 visible orders) against
// the same domain calls made directly (the preventive check, the order views, then the JSON writer),
// the health report against the JSON 404 of the same listener, the e-invoice list of a tenant with
// 10,000 records (2,000 of them signed with 8 KB of signed XML) against the raw SQL it needs, its
// views, the JSON writer and one toolchain status, and the health report and the order list while
// 200 technician alert polls wait against the same with none waiting, the two states taking turns. The access
// log of every request goes to /dev/null while the benchmarks run; the program ends by printing the ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "bench/loopback.h"
#include "bench/ratio_reporter.h"
#include "bench/tenant_shape.h"
#include "server/config.h"
#include "server/einvoice/chain/invoice_views.h"
#include "server/einvoice/toolchain/toolchain.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/http/core/handler.h"
#include "server/http/core/server.h"
#include "server/http/routing/route_tables.h"
#include "server/security/install_key.h"
#include "server/security/process_lock.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "server/store/audit.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"
#include "server/technicians/alert_state.h"
#include "server/technicians/alerts.h"
#include "server/technicians/order_view.h"
#include "server/technicians/preventive.h"
#include "server/technicians/tech_sessions.h"

namespace {

using tavek::Json;
namespace http = tavek::http;
namespace server = tavek::server;
namespace store = tavek::store;

constexpr std::int64_t kTenant = 1;
constexpr int kTechs = 20;  // 10,000 orders dealt out in turn: 500 each
constexpr const char* kListedTech = "t0";
constexpr const char* kPollingTech = "t1";
constexpr const char* kStoredCode = "pbkdf2_sha256$1000$aa$bb";
constexpr std::int64_t kInvoiceTenant = 2;
constexpr int kInvoiceRecords = 10000;  // every fifth one simplified and signed

struct World {
  tavek::files::TempDir dir{"tavek-bench-"};
  std::unique_ptr<http::Server> listener;
  std::thread serving;
  std::string token;
  std::string invoice_token;
  std::string listed_tech_token;
  std::string polling_tech_token;

  ~World() {
    listener->stop();
    serving.join();
    listener.reset();
    store::close_keepalive_connection();
  }
};

// The e-invoicing tenant: a seller ready for e-invoices and its records, a draft XML of 2 KB each and
// 8 KB of signed XML on the signed ones; toolchain settings that find no tool.
void plant_invoice_tenant(const std::filesystem::path& dir) {
  const std::filesystem::path nothing = dir / "no-tools";
  std::filesystem::create_directories(nothing);
  tavek::einvoice::ToolchainSettings settings;
  settings.env = {{"PATH", nothing.string()}, {"HOME", nothing.string()}};
  settings.sdk_dir = nothing / "ZATCA_SDK";
  settings.system_jdk_dir = nothing;
  tavek::einvoice::set_toolchain_settings(settings);

  store::Connection c = store::conn();
  c.execute(
      "INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(?,'TV-000002','invoices','2025-01-01')",
      Json::array({kInvoiceTenant}));
  Json data = store::empty_data("invoices");
  data["company"] = {{"name", "مؤسسة الفواتير"},        {"vatRegistered", true},
                     {"vatNumber", "310122393500003"},  {"commercialRegistration", "1010101010"},
                     {"zatcaStreet", "طريق الملك فهد"}, {"zatcaBuilding", "1234"},
                     {"zatcaAdditionalNumber", "5678"}, {"zatcaDistrict", "العليا"},
                     {"zatcaPostal", "12345"},          {"zatcaRegion", "الرياض"},
                     {"zatcaCity", "الرياض"},           {"zatcaCountry", "SA"}};
  store::persist_normalized_data(c, kInvoiceTenant, data);
  const std::string draft = "<Invoice>" + std::string(2048 - 19, 'd') + "</Invoice>";
  const std::string signed_xml = "<Invoice>" + std::string(8192 - 19, 's') + "</Invoice>";
  for (int i = 1; i <= kInvoiceRecords; ++i) {
    const bool is_signed = i % 5 == 0;
    c.execute(
        "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,issue_at,created_at,"
        "report_mode,status,buyer_name,subtotal,tax_amount,total,tax_rate,xml_draft,xml_signed,qr_base64,"
        "invoice_hash) "
        "VALUES(?,?,?,?,'388','2026-03-01T10:00:00','2026-03-01T10:00:00',?,?,?,100,15,115,15,?,?,?,?)",
        Json::array({kInvoiceTenant, i, "INV-TV-000002-" + std::to_string(i), "uuid-" + std::to_string(i),
                     is_signed || i % 2 ? "simplified" : "standard",
                     is_signed ? "signed_sandbox" : "draft_unsigned", "عميل " + std::to_string(i % 300),
                     draft, is_signed ? signed_xml : "", is_signed ? std::string(160, 'Q') : std::string(),
                     is_signed ? std::string(44, 'h') : ""}));
  }
  c.commit();
}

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
      Json data = tavek::bench::make_listing_tenant(kTechs);
      store::persist_normalized_data(c, kTenant, data);
      for (const char* tech : {kListedTech, kPollingTech}) {
        c.execute(
            "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) "
            "VALUES(?,?,?,1,'2025-01-01')",
            Json::array({kTenant, tech, kStoredCode}));
      }
      c.commit();
    }
    plant_invoice_tenant(w->dir.path());
    // As the server does once its schema exists.
    store::open_keepalive_connection();
    w->token = tavek::security::new_session(tavek::security::session_stores().client_sessions, kTenant,
                                            tavek::security::CLIENT_SESSION_HOURS,
                                            tavek::security::CLIENT_IDLE_MINUTES);
    w->invoice_token = tavek::security::new_session(tavek::security::session_stores().client_sessions,
                                                    kInvoiceTenant, tavek::security::CLIENT_SESSION_HOURS,
                                                    tavek::security::CLIENT_IDLE_MINUTES);
    w->listed_tech_token = tavek::technicians::new_persistent_tech_session(kTenant, kListedTech, kStoredCode);
    w->polling_tech_token =
        tavek::technicians::new_persistent_tech_session(kTenant, kPollingTech, kStoredCode);
    w->listener = std::make_unique<http::Server>(http::ServerOptions{}, http::handle_request,
                                                 http::listener_error_reply);
    w->serving = std::thread([l = w->listener.get()] { l->serve_forever(); });
    return w;
  }();
  return *w;
}

// One request on its own connection, the whole reply read until the server closes.
std::size_t exchange(std::uint16_t port, const std::string& request) {
  std::size_t total = 0;
  tavek::bench::exchange_chunks(port, {request}, [&](const char*, std::size_t size) { total += size; });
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
  tavek::technicians::PreventiveOrders r = store::locked_section(
      [](store::LockedConnection& c) { return tavek::technicians::ensure_preventive_orders(c, kTenant); });
  Json reply = Json::object();
  reply["data"] = std::move(r.data);
  reply["revision"] = r.revision;
  reply["updatedAt"] = std::move(r.updated_at);
  reply["storage"] = "normalized-multitenant";
  reply["preventiveCreated"] = r.made.size();
  benchmark::DoNotOptimize(tavek::json::spaced(reply));
}

// The order list's own work: the preventive pass and the technician's views under the lock, then
// the reply's JSON text.
void tech_orders_direct() {
  Json tenant_row;
  tavek::technicians::TechOrders r;
  store::locked_section([&](store::LockedConnection& c) {
    tavek::technicians::ensure_preventive_orders(c, kTenant);
    r = tavek::technicians::tech_orders_public(c, kTenant, kListedTech);
    tenant_row = *c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({kTenant}));
  });
  Json reply = Json::object();
  reply["tenant"] = store::tenant_public(tenant_row);
  reply["technician"] = std::move(r.technician);
  reply["orders"] = std::move(r.orders);
  reply["writable"] = true;
  benchmark::DoNotOptimize(tavek::json::spaced(reply));
}

// What the e-invoice list needs done at the least: the 200 newest records, the grouped count, the
// 500 newest and the existence checks of a signed document under the lock on a plain connection,
// one toolchain status, then the views and the JSON writer.
void einvoices_direct() {
  static const std::string blanks = [] {
    std::string out;
    for (char32_t cp = 0; cp <= 0x3000; ++cp)
      if (tavek::text::is_trim_space(cp)) out += tavek::text::encode_utf8(cp);
    return out;
  }();
  std::vector<store::Row> rows;
  std::vector<store::Row> groups;
  std::size_t newest = 0;
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> guard(tavek::security::process_lock());
    store::Connection c = store::conn();
    const Json id = Json::array({kInvoiceTenant});
    rows = c.query("SELECT * FROM zatca_invoices WHERE tenant_id=? ORDER BY id DESC LIMIT 200", id);
    groups =
        c.query("SELECT status, count(*) AS n FROM zatca_invoices WHERE tenant_id=? GROUP BY status", id);
    newest = c.query("SELECT * FROM zatca_invoices WHERE tenant_id=? ORDER BY id DESC LIMIT 500", id).size();
    const auto exists = [&](const std::string& sql, Json params) {
      params.push_back(blanks);
      params.push_back(blanks);
      return c.query_one(sql, params)->at("found").get<std::int64_t>() != 0;
    };
    found =
        exists(
            "SELECT EXISTS(SELECT 1 FROM zatca_invoices WHERE tenant_id=? AND report_mode=? AND "
            "trim(qr_base64, ?) <> '' AND trim(xml_signed, ?) <> '' LIMIT 1) AS found",
            Json::array({kInvoiceTenant, "simplified"})) ||
        exists(
            "SELECT EXISTS(SELECT 1 FROM zatca_invoices WHERE tenant_id=? AND report_mode=? AND status=? AND "
            "trim(qr_base64, ?) <> '' AND trim(xml_signed, ?) <> '' LIMIT 1) AS found",
            Json::array({kInvoiceTenant, "standard", "sandbox_cleared"}));
    c.commit();
  }
  Json readiness = Json::object();
  for (const store::Row& g : groups) readiness["counts"][g.at("status").get<std::string>()] = g.at("n");
  readiness["newest"] = newest;
  readiness["found"] = found;
  readiness["tools"] = tavek::einvoice::zatca_sdk_status().to_json();
  Json invoices = Json::array();
  for (const store::Row& row : rows) invoices.push_back(tavek::einvoice::zatca_invoice_public(row, false));
  Json reply = Json::object();
  reply["invoices"] = std::move(invoices);
  reply["readiness"] = std::move(readiness);
  benchmark::DoNotOptimize(tavek::json::spaced(reply));
}

void BM_EinvoicesRoute(benchmark::State& state) {
  timed_in_turn(state, request_to(get("/api/client/e-invoices", world().invoice_token)), einvoices_direct);
}

void BM_EinvoicesDirect(benchmark::State& state) {
  timed_in_turn(state, einvoices_direct, request_to(get("/api/client/e-invoices", world().invoice_token)));
}

void BM_TechOrdersRoute(benchmark::State& state) {
  timed_in_turn(state, request_to(get("/api/tech/orders", world().listed_tech_token)), tech_orders_direct);
}

void BM_TechOrdersDirect(benchmark::State& state) {
  timed_in_turn(state, tech_orders_direct, request_to(get("/api/tech/orders", world().listed_tech_token)));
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

BENCHMARK(BM_TechOrdersRoute)->Unit(benchmark::kMillisecond)->MinTime(3)->UseManualTime();
BENCHMARK(BM_TechOrdersDirect)->Unit(benchmark::kMillisecond)->MinTime(3)->UseManualTime();
BENCHMARK(BM_DataRoute)->Unit(benchmark::kMillisecond)->MinTime(3)->UseManualTime();
BENCHMARK(BM_DataDirect)->Unit(benchmark::kMillisecond)->MinTime(3)->UseManualTime();
BENCHMARK(BM_EinvoicesRoute)->Unit(benchmark::kMillisecond)->MinTime(3)->UseManualTime();
BENCHMARK(BM_EinvoicesDirect)->Unit(benchmark::kMillisecond)->MinTime(3)->UseManualTime();
BENCHMARK(BM_Health)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseManualTime();
BENCHMARK(BM_Unknown404)->Unit(benchmark::kMicrosecond)->MinTime(2)->UseManualTime();

// Long polls of one technician that wait on their own connections while switched on, and are sent
// again as they end; switching them off ends every waiting one with an alert and parks the threads.
class WaitingPolls {
 public:
  explicit WaitingPolls(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WaitingPolls() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
      on_ = false;
    }
    cv_.notify_all();
    end_waits();
    for (std::thread& t : threads_) t.join();
  }

  // On: returns once every poll waits in the server.
  void on() {
    {
      std::lock_guard<std::mutex> l(m_);
      on_ = true;
    }
    cv_.notify_all();
    while (waiting_in_server() < threads_.size()) std::this_thread::yield();
  }
  // Off: returns once no poll is left in the server or on the way there.
  void off() {
    {
      std::lock_guard<std::mutex> l(m_);
      on_ = false;
    }
    end_waits();
    std::unique_lock<std::mutex> l(m_);
    parked_cv_.wait(l, [this] { return parked_ == threads_.size(); });
  }

 private:
  static std::size_t waiting_in_server() {
    std::lock_guard<std::mutex> guard(tavek::technicians::tech_alert_mutex());
    std::size_t n = 0;
    for (const auto& [key, w] : tavek::technicians::tech_alert_state().waiters) n += w->count;
    return n;
  }
  void end_waits() {
    tavek::technicians::publish_technician_alert(kTenant, kPollingTech, "bench");
    ++published_;
  }
  void run() {
    const std::uint16_t port = world().listener->port();
    const std::string token = world().polling_tech_token;
    for (;;) {
      {
        std::unique_lock<std::mutex> l(m_);
        ++parked_;
        parked_cv_.notify_all();
        cv_.wait(l, [this] { return on_ || stop_; });
        --parked_;
        if (stop_) return;
      }
      ::exchange(port,
                 get("/api/tech/alerts?since=" + std::to_string(published_.load()) + "&wait=25", token));
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable parked_cv_;
  bool on_ = false;
  bool stop_ = false;
  std::size_t parked_ = 0;
  std::atomic<std::int64_t> published_{0};
  std::vector<std::thread> threads_;
};

// Mean time of n requests, in microseconds.
double mean_micros(const std::string& request, int n) {
  const auto send = request_to(request);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) send();
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / n;
}

// The health report and the order list with 200 polls waiting and with none, in turns; each
// figure is the median of its rounds.
void measure_under_waiting_polls(tavek::bench::RatioReporter& reporter, std::ostream& out) {
  constexpr int kRounds = 9;
  WaitingPolls polls(200);
  const std::string health = get("/api/health");
  const std::string orders = get("/api/tech/orders", world().listed_tech_token);
  std::vector<double> health_busy, health_quiet, orders_busy, orders_quiet;
  // Each phase first sends untimed requests, so that the threads the other phase left behind have
  // settled, and the phases swap places every round.
  const auto phase = [&](bool busy) {
    if (busy)
      polls.on();
    else
      polls.off();
    mean_micros(health, 200);
    (busy ? health_busy : health_quiet).push_back(mean_micros(health, 400));
    (busy ? orders_busy : orders_quiet).push_back(mean_micros(orders, 10));
  };
  for (int round = 0; round < kRounds; ++round) {
    phase(round % 2 == 0);
    phase(round % 2 != 0);
  }
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const std::pair<const char*, double> figures[] = {{"HealthWith200Polls", median(health_busy)},
                                                    {"HealthWithoutPolls", median(health_quiet)},
                                                    {"TechOrdersWith200Polls", median(orders_busy)},
                                                    {"TechOrdersWithoutPolls", median(orders_quiet)}};
  for (const auto& [name, micros] : figures) {
    reporter.record(name, micros);
    out << name << ": " << micros << " us (median of " << kRounds << " rounds)\n";
  }
}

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
  if (ok) measure_under_waiting_polls(reporter, report);
  report.flush();
  std::fflush(stdout);
  ::dup2(report_fd, STDOUT_FILENO);
  if (!ok) return 1;
  reporter.print_ratio("technician order list, route / direct", "BM_TechOrdersRoute", "BM_TechOrdersDirect");
  reporter.print_ratio("data read, route / direct", "BM_DataRoute", "BM_DataDirect");
  reporter.print_ratio("e-invoice list, route / direct", "BM_EinvoicesRoute", "BM_EinvoicesDirect");
  reporter.print_ratio("health report / JSON 404", "BM_Health", "BM_Unknown404");
  reporter.print_ratio("health report, 200 polls waiting / none", "HealthWith200Polls", "HealthWithoutPolls");
  reporter.print_ratio("technician order list, 200 polls waiting / none", "TechOrdersWith200Polls",
                       "TechOrdersWithoutPolls");
  return 0;
}
