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
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "bench/ratio_reporter.h"
#include "bench/tenant_shape.h"
#include "server/config.h"
#include "server/http/core/handler.h"
#include "server/http/core/server.h"
#include "server/http/routing/route_tables.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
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

// Save tenants are 10 + index, reference tenants 20 + index.
std::int64_t save_tenant(int index) { return 10 + index; }
std::int64_t reference_tenant(int index) { return 20 + index; }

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
};

struct World {
  tavek::files::TempDir dir{"tavek-save-bench-"};
  std::unique_ptr<http::Server> listener;
  std::thread serving;
  SizeWorld sizes[kSizeCount];

  World() {
    server::install_config(server::ServerConfig::load(
        {{"TAVEK_PORT", "8765"}, {"TAVEK_SECURITY_KEY", "save bench key"}}, dir.path()));
    store::init_db();
    store::open_keepalive_connection();
    store::Connection c = store::conn();
    for (int i = 0; i < kSizeCount; ++i) {
      for (std::int64_t id : {save_tenant(i), reference_tenant(i)})
        c.execute("INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(?,?,?,?)",
                  Json::array({id, "TV-" + std::to_string(100000 + id), "bench", "2026-01-01T08:00:00"}));
    }
    c.commit();
    for (int i = 0; i < kSizeCount; ++i) {
      SizeWorld& s = sizes[i];
      Json doc = make_document(kSizes[i]);
      for (int k = 0; k < 2; ++k) {
        Json variant = doc;
        variant["events"][0]["text"] = "تم حفظ بيانات المؤسسة، النسخة " + std::to_string(k + 1);
        s.bodies[k].tail = ", \"data\": " + tavek::json::compact(variant) + "}";
        s.bodies[k].document = std::move(variant);
      }
      s.token =
          tavek::security::new_session(tavek::security::session_stores().client_sessions, save_tenant(i),
                                       server::CLIENT_SESSION_HOURS, server::CLIENT_IDLE_MINUTES);
    }
    http::ServerOptions o;
    listener = std::make_unique<http::Server>(o, http::handle_request, http::listener_error_reply);
    serving = std::thread([this] { listener->serve_forever(); });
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

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One request on a new connection; the whole reply until the server closes.
std::string exchange(std::uint16_t port, const std::vector<std::string_view>& parts) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  std::string reply;
  try {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    for (std::string_view p : parts) send_all(fd, p);
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return reply;
}

void BM_SaveRequest(benchmark::State& state, int index) {
  World& w = world();
  SizeWorld& s = w.sizes[index];
  const std::uint16_t port = w.listener->port();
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
  world();  // before the clock starts: the documents, bodies and sessions are made once
  // The handler writes an access-log line per request on standard output: while the benchmarks run
  // that goes to /dev/null and the reporter writes to the console it had.
  std::fflush(stdout);
  const int console = ::dup(STDOUT_FILENO);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  __gnu_cxx::stdio_filebuf<char> console_buf(console, std::ios::out);
  std::ostream report(&console_buf);
  tavek::bench::RatioReporter reporter;
  reporter.SetOutputStream(&report);
  const bool ran = tavek::bench::run_benchmarks(argc, argv, reporter);
  report.flush();
  std::fflush(stdout);
  ::dup2(console, STDOUT_FILENO);
  ::close(devnull);
  if (!ran) return 1;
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
  return 0;
}
