// The technician's order update as a phone sees it: PUT /api/tech/orders/<id> on a new loopback
// connection per request to the built server program, started in a temporary program folder that
// this benchmark prepares (1,000 orders, 20 technicians, one enabled account with a stored session,
// ten other orders of the technician with a 256 KB photo each). Every request has a new operation id
// and the status alternates between "progress" and "done". Three sizes: no media; 4+4 photos of
// 256 KB; 4+4 photos of 2,100,000 characters and a 500,000-character signature (about 17 MB).
//
// Reference, same run, per size: the request bytes through a loopback socket to a thread that reads
// and parses them once and writes back the reply (made from the server's own last reply) once; and
// one SQLite transaction (WAL, synchronous NORMAL) on a copy of the database, taken after the
// server's runs of that size, that writes the rows one update writes (every item row of the tenant,
// the revision, the mirror, an audit row and the operation row).
//
// Printed: time per update and server / reference per size (target at most 3.0), and the server's
// peak resident memory above idle (VmHWM after a reset, less VmRSS before the largest size) as a
// multiple of the largest body (target at most 10).
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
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
#include "server/security/install_key.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "server/technicians/order_view.h"
#include "server/technicians/tech_sessions.h"
#include "tests/support/ports.h"

// Builds one shared world (a seeded database, ready-made request bodies and a running server
// process) and times three benchmarks against it for each body size. Within a size the server
// benchmark has to run first: it stores the reply that the wire reference sends back, and it
// leaves behind the rows that the SQL reference copies and replays. The counters for operation ids
// and status live in the shared world and carry on across repetitions, while the parsed reply and
// the copied rows are taken once per size. After the runs, main adds the two reference times,
// compares the server with that sum and prints the memory figure.
extern char** environ;

namespace {

using tavek::Json;
namespace fs = std::filesystem;
namespace store = tavek::store;
namespace server = tavek::server;

// Used both for the configuration installed in this process, which prepares the database, and in
// the environment of the spawned server, so the two processes work with the same key.
constexpr const char* kKey = "order update bench key";
constexpr const char* kTech = "t0";

// The character counts are lengths of whole data URLs, prefix included, not of the base64 part
// alone.
struct Size {
  const char* name;
  std::size_t photo_chars;      // 0: no photos
  std::size_t signature_chars;  // 0: no signature
};
// The largest size must stay last: the memory measurement and the longer minimum time in main go
// by the last index. Its body is 8 * 2,100,000 + 500,000 = 17,300,000 characters plus a few small
// fields. The names must differ, because they go into operation ids, benchmark names and the file
// names of the database copies.
const Size kSizes[] = {{"no_media", 0, 0}, {"photos_256k", 262144, 0}, {"photos_17mb", 2100000, 500000}};
constexpr int kSizeCount = sizeof kSizes / sizeof kSizes[0];

std::string data_url(const char* kind, std::size_t chars, char fill) {
  std::string s = std::string("data:image/") + kind + ";base64,";
  // Resizing to the total makes the prefix count towards it: with "jpeg" the prefix has 23
  // characters, so 262,144 gives 262,121 fill characters. A total shorter than the prefix would
  // cut the prefix off.
  s.resize(chars, fill);
  return s;
}

using tavek::testing::free_port;

using tavek::bench::connect_loopback;
using tavek::bench::send_all;

// Takes the request in pieces, so the callers can pass a prefix of many megabytes as a view
// instead of joining it with the headers and the tail for each request.
std::string exchange(std::uint16_t port, std::initializer_list<std::string_view> parts) {
  return tavek::bench::exchange_text(port, parts);
}

// A kB figure of /proc/<pid>/status.
long status_kb(pid_t pid, const std::string& field) {
  // A line looks like "VmRSS:    1234 kB". The text after the colon goes to stol, which skips the
  // blanks and stops at the unit, giving 1234. The result is -1 if the process is gone or has no
  // such field, and the callers treat that as no measurement.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// The rows one update writes, as the server wrote them last, replayed on a copy of the database.
struct ReferenceRows {
  struct Table {
    // An INSERT with tenant_id fixed to 1 and one placeholder per remaining column, in the same
    // order as the values of a row.
    std::string sql;
    std::vector<std::vector<std::string>> rows;  // every column but tenant_id, as text
    // Parallel to the values of each row: entry k tells how value k is bound.
    std::vector<bool> integer;                   // which columns bind as integers
  };
  std::vector<Table> tables;
  std::string mirror, company, response;
  fs::path db_path;
  // Raised once per replayed transaction and kept between benchmark calls, so neither a revision
  // nor an operation id comes twice on the same copy.
  std::int64_t next_operation = 0;
};

// What one body size keeps between benchmark calls. The library may call a benchmark function
// several times, so anything that must carry on lives here and not in the function.
struct SizeWorld {
  std::string prefix;  // the body up to the operation id
  std::string token;
  // Flips between 0 (sends "progress") and 1 (sends "done") with each request built.
  int turn = 0;
  // Number of the last operation id handed out. It is never reset, so a later repetition does not
  // send an id that the server has already applied.
  std::int64_t requests = 0;
  // Parsed from last_reply_text on the first wire run of this size. Null means not parsed yet.
  Json last_reply;
  std::string last_reply_text;
  std::unique_ptr<ReferenceRows> reference;
};

struct World {
  // Declared first, so it is destroyed last, after the destructor body has stopped the server that
  // runs in this folder.
  tavek::files::TempDir dir{"tavek-order-bench-"};
  std::uint16_t port = 0;
  pid_t pid = -1;
  std::string order_id;
  SizeWorld sizes[kSizeCount];
  // Both stay at -1 until the largest size runs, and main prints the memory figure only when both
  // are positive.
  long idle_kb = -1, peak_kb = -1;

  // The order matters: the configuration must be installed before the database is opened, and the
  // database must be complete before the server starts on it.
  World() {
    // Goes two levels up from the running binary: for /x/build/bench/prog the server is taken from
    // /x/build/dist.
    const fs::path dist = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "dist";
    fs::copy_file(dist / "TavekProServer", dir / "TavekProServer");
    fs::copy(dist / "web", dir / "web", fs::copy_options::recursive);
    fs::create_directories(dir / "home");
    server::install_config(server::ServerConfig::load({{"TAVEK_SECURITY_KEY", kKey}}, dir.path()));
    prepare_database();
    start_server();
  }
  ~World() {
    // SIGTERM asks for a normal shutdown, and waitpid then holds the destructor until the process
    // has ended, so it no longer uses the folder when the folder goes away.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }

  void prepare_database() {
    store::init_db();
    store::Connection c = store::conn();
    c.execute(
        "INSERT INTO tenants(id,tenant_code,name,created_at) "
        "VALUES(1,'TV-000001','bench','2026-01-01T08:00:00')");
    tavek::bench::Sizes n;
    n.orders = 1000;
    n.clients = 200;
    n.assets = 400;
    n.contracts = 50;
    n.receipts = 200;
    Json data = tavek::bench::make_tenant(n);
    int photos = 0;
    for (Json& order : data["orders"]) {
      if (order["techId"] != kTech) continue;
      // The technician's first order becomes the target of every update and starts as "progress".
      // The next ten orders of the same technician get a photo each, so the stored document
      // carries about 2.6 MB of photos before the first request.
      if (order_id.empty()) {
        order_id = std::to_string(order["id"].get<std::int64_t>());
        order["status"] = "progress";
      } else if (photos < 10) {
        order["photosBefore"] = Json::array({data_url("jpeg", 262144, 'p')});
        ++photos;
      }
    }
    store::persist_normalized_data(c, 1, data);
    // The same string goes into the account row and into the session call below, so the session
    // belongs to the account as stored.
    const std::string stored = "pbkdf2_sha256$120000$YmVuY2g$YmVuY2g";
    c.execute(
        "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) VALUES(1,?,?,1,?)",
        Json::array({kTech, stored, "2026-01-01T08:00:00"}));
    const Json* order = nullptr;
    for (const Json& o : data["orders"])
      if (std::to_string(o["id"].get<std::int64_t>()) == order_id) order = &o;
    // Computed once from the order as stored, then sent unchanged with every request of every
    // size.
    const std::string version = tavek::technicians::tech_order_access_version(*order);
    c.commit();
    const std::string token = tavek::technicians::new_persistent_tech_session(1, kTech, stored);
    // This process lets go of its kept connection before the server opens the database.
    store::close_keepalive_connection();

    for (int i = 0; i < kSizeCount; ++i) {
      const Size& s = kSizes[i];
      Json body = Json::object();
      body["liveRequired"] = true;
      body["technicianAccessVersion"] = version;
      body["resultNotes"] = "تم تنظيف الوحدة الخارجية وتغيير الفلتر";
      body["partsUsed"] = "فلتر";
      if (s.photo_chars > 0) {
        Json before = Json::array(), after = Json::array();
        for (char fill : {'a', 'b', 'c', 'd'}) before.push_back(data_url("jpeg", s.photo_chars, fill));
        for (char fill : {'e', 'f', 'g', 'h'}) after.push_back(data_url("jpeg", s.photo_chars, fill));
        body["photosBefore"] = std::move(before);
        body["photosAfter"] = std::move(after);
      }
      if (s.signature_chars > 0) body["customerSignature"] = data_url("png", s.signature_chars, 'S');
      std::string text = tavek::json::compact(body);
      // Example: {"a":1} loses its brace and becomes {"a":1,"clientOperationId":" as the prefix.
      // The tail from request_parts then ends the string, adds the status and closes the object.
      // So the large part is serialized once per size, and only a short tail changes per request.
      text.pop_back();  // the closing brace: operation id and status follow
      sizes[i].prefix = text + ",\"clientOperationId\":\"";
      sizes[i].token = token;
    }
  }

  void start_server() {
    port = free_port();
    // This is the whole environment of the child, nothing is inherited. The home and data paths
    // point into the temporary folder, which keeps the server away from the user's own files.
    const std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (dir / "home").string()},
        {"XDG_DATA_HOME", (dir / "home" / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
        {"LOCALAPPDATA", (dir / "home" / "local").string()},
        {"TAVEK_PORT", std::to_string(port)},
        {"TAVEK_SECURITY_KEY", kKey},
    };
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // The pointers refer to the strings in env_text, so they are collected only after that vector
    // is full: growing it would move the strings and leave the pointers dangling. The list must
    // end with a null pointer.
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child changes into the temporary folder before it executes the program, while this
    // process keeps its own working directory.
    posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
    std::string exe = (dir / "TavekProServer").string();
    char* argv[] = {exe.data(), nullptr};
    const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so any value other than 0 means that no usable
    // child exists.
    if (rc != 0) throw std::runtime_error("cannot start the server program");
    // Waits for the port by trying to connect, up to 600 times with 50 ms between tries, so about
    // 30 seconds before giving up. The probe connection is closed without sending a request.
    for (int i = 0; i < 600; ++i) {
      const int fd = connect_loopback(port);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the server did not open its port");
  }

  // Moves the state on: each call takes the next operation id and flips the status. The first call
  // for no_media gives the tail no_media-op-1","status":"progress"}, the second no_media-op-2 with
  // "done". The tail is built before the headers because Content-Length is the prefix plus the
  // tail.
  std::string request_parts(int index, std::string& tail, std::string& headers) {
    SizeWorld& s = sizes[index];
    const char* status = s.turn == 0 ? "progress" : "done";
    s.turn ^= 1;
    tail = std::string(kSizes[index].name) + "-op-" + std::to_string(++s.requests) + "\",\"status\":\"" +
           status + "\"}";
    headers = "PUT /api/tech/orders/" + order_id + " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " +
              s.token + "\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(s.prefix.size() + tail.size()) + "\r\n\r\n";
    return headers;
  }
};

World& world() {
  // Built on first use and destroyed at normal program exit, which is when the server is stopped.
  static World w;
  return w;
}

void BM_ServerUpdate(benchmark::State& state, int index) {
  World& w = world();
  SizeWorld& s = w.sizes[index];
  const bool largest = index == kSizeCount - 1;
  if (largest && w.idle_kb < 0) {
    // The peak is taken from here: the server is idle between requests.
    std::ofstream(("/proc/" + std::to_string(w.pid) + "/clear_refs").c_str()) << "5";
    w.idle_kb = status_kb(w.pid, "VmRSS");
  }
  std::string tail, headers;
  for (auto _ : state) {
    w.request_parts(index, tail, headers);
    const std::string reply = exchange(w.port, {headers, s.prefix, tail});
    // Twelve characters cover the protocol and the status code. Any other answer stops the run, so
    // a quick refusal is not timed as an update.
    if (reply.compare(0, 12, "HTTP/1.0 200") != 0) {
      state.SkipWithError(("update refused: " + reply.substr(0, 400)).c_str());
      break;
    }
    state.PauseTiming();
    // Copying the reply body is work of the benchmark only, so the clock is paused. The last copy
    // becomes the reply of the wire reference.
    s.last_reply_text = reply.substr(reply.find("\r\n\r\n") + 4);
    state.ResumeTiming();
  }
  // The library can call this function several times for its calibration and repetitions, so the
  // highest value of all calls is kept.
  if (largest) w.peak_kb = std::max(w.peak_kb, status_kb(w.pid, "VmHWM"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.prefix.size()));
}

// The wire part of the reference: the request through a loopback socket to a thread that reads it,
// parses the body once and sends the reply, written once from the server's own last reply.
void BM_ReferenceWire(benchmark::State& state, int index) {
  World& w = world();
  SizeWorld& s = w.sizes[index];
  // Needs a finished server run of this size, which the registration order in main provides.
  if (s.last_reply.is_null()) s.last_reply = tavek::json::parse(s.last_reply_text);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back after the
  // bind.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(listener, 8);
  const std::uint16_t port = ntohs(a.sin_port);
  std::atomic<bool> stop{false};
  // Serves one connection at a time until stop is set. It borrows locals of the benchmark function
  // by reference, so it must be joined before that function returns.
  std::thread peer([&] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // The thread can sit blocked in accept4, so stop is noticed only when a connection arrives.
      // The one made after the timed loop serves just that purpose.
      if (fd < 0 || stop) {
        if (fd >= 0) ::close(fd);
        return;
      }
      std::string in;
      std::size_t want = std::string::npos;
      char buf[65536];
      // The total length is unknown until the blank line has come in. Then it is the offset of
      // that line + 4 + Content-Length: with the blank line at offset 170 and a body of 1,000
      // bytes, reading goes on to 1,174 bytes.
      while (want == std::string::npos || in.size() < want) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const std::size_t end = in.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
          const std::size_t cl = in.find("Content-Length: ");
          want = end + 4 + std::stoul(in.substr(cl + 16));
        }
      }
      const std::size_t start = in.find("\r\n\r\n") + 4;
      // Without DoNotOptimize the compiler could treat the parsed value as unused and drop the
      // work that is to be measured.
      benchmark::DoNotOptimize(tavek::json::parse(std::string_view(in).substr(start)));
      // Serialized anew for each request, so the cost of writing the reply is part of the
      // reference time.
      const std::string body = tavek::json::spaced(s.last_reply);
      const std::string head =
          "HTTP/1.0 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n";
      send_all(fd, head);
      send_all(fd, body);
      ::close(fd);
    }
  });
  std::string tail, headers;
  for (auto _ : state) {
    state.PauseTiming();
    // The counters are put back after the request is built, so the wire runs use up no operation
    // ids of the server. If 40 were handed out, each wire request carries number 41 and the stored
    // count stays 40.
    const int turn = s.turn;
    const std::int64_t requests = s.requests;
    w.request_parts(index, tail, headers);
    s.turn = turn;
    s.requests = requests;
    state.ResumeTiming();
    benchmark::DoNotOptimize(exchange(port, {headers, s.prefix, tail}));
  }
  // The flag must be set before the wake-up connection, otherwise the thread would take that
  // connection for a request and then block in accept4 again. The listener is closed only after
  // the join, because the thread still uses it.
  stop = true;
  ::close(connect_loopback(port));
  peer.join();
  ::close(listener);
}

std::unique_ptr<ReferenceRows> take_reference_rows(World& w, int index) {
  auto r = std::make_unique<ReferenceRows>();
  r->db_path = w.dir / ("reference_" + std::string(kSizes[index].name) + ".db");
  store::Connection c(server::config().DB_PATH);
  // Writes a consistent copy into a new file, so the replay never touches the server's database.
  // VACUUM cannot run inside a transaction, so it comes first on this fresh connection.
  c.execute("VACUUM INTO ?", Json::array({r->db_path.string()}));
  for (const char* table :
       {"clients", "techs", "assets", "orders", "contracts", "customer_receipts", "events"}) {
    ReferenceRows::Table t;
    std::vector<std::string> columns;
    for (const store::Row& col : c.query(std::string("PRAGMA table_info(") + table + ")")) {
      const std::string name = col.at("name");
      // tenant_id is written as the literal 1 in the statement, so it gets neither a placeholder
      // nor a stored value.
      if (name == "tenant_id") continue;
      columns.push_back(name);
      t.integer.push_back(col.at("type") == "INTEGER");
    }
    // With the columns id and name this gives INSERT INTO t(tenant_id,id,name) VALUES(1,?,?).
    std::string sql = std::string("INSERT INTO ") + table + "(tenant_id";
    std::string marks = "1";
    for (const std::string& col : columns) {
      sql += "," + col;
      marks += ",?";
    }
    t.sql = sql + ") VALUES(" + marks + ")";
    for (const store::Row& row : c.query(std::string("SELECT * FROM ") + table + " WHERE tenant_id=1")) {
      std::vector<std::string> values;
      for (const std::string& col : columns) {
        const Json& v = row.at(col);
        // Strings are kept as they are, NULL is held as an empty string and other values as their
        // JSON text, so the integer 7 becomes "7" and is turned back into a number when it is
        // bound.
        values.push_back(v.is_string() ? v.get<std::string>()
                         : v.is_null() ? std::string()
                                       : tavek::json::compact(v));
      }
      t.rows.push_back(std::move(values));
    }
    r->tables.push_back(std::move(t));
  }
  r->mirror = c.query_one("SELECT data_json FROM tenant_data WHERE tenant_id=1")->at("data_json");
  r->company = c.query_one("SELECT payload_json FROM company_profiles WHERE tenant_id=1")->at("payload_json");
  r->response = c.query_one(
                     "SELECT response_json FROM technician_offline_operations WHERE tenant_id=1 "
                     "ORDER BY applied_at DESC LIMIT 1")
                    ->at("response_json");
  SQLite::Database db(r->db_path.string(), SQLite::OPEN_READWRITE);
  // WAL mode is stored in the database file and so outlives this connection. The synchronous and
  // foreign key settings belong to a connection and are set where the copy is opened for timing.
  db.exec("PRAGMA journal_mode=WAL");
  return r;
}

// Replays one update in a single transaction. Texts are bound without copying, so the strings in r
// must stay unchanged until each statement has run, and the replay does not pay for extra copies
// of large photos.
void reference_transaction(SQLite::Database& db, ReferenceRows& r) {
  db.exec("BEGIN");
  SQLite::Statement company(db,
                            "INSERT INTO company_profiles(tenant_id,payload_json) VALUES(1,?) "
                            "ON CONFLICT(tenant_id) DO UPDATE SET payload_json=excluded.payload_json");
  company.bindNoCopy(1, r.company);
  company.exec();
  for (const char* table :
       {"clients", "techs", "assets", "orders", "contracts", "customer_receipts", "events"})
    db.exec(std::string("DELETE FROM ") + table + " WHERE tenant_id=1");
  for (const ReferenceRows::Table& t : r.tables) {
    // Prepared once per table and reset after each row, so that the reference pays for parsing the
    // SQL once and not per row.
    SQLite::Statement insert(db, t.sql);
    for (const auto& row : t.rows) {
      // SQLite numbers its parameters from 1, so value k goes to parameter k + 1.
      for (std::size_t k = 0; k < row.size(); ++k) {
        if (t.integer[k])
          insert.bind(static_cast<int>(k) + 1, static_cast<std::int64_t>(std::stoll(row[k])));
        else
          insert.bindNoCopy(static_cast<int>(k) + 1, row[k]);
      }
      insert.exec();
      insert.reset();
    }
  }
  SQLite::Statement meta(
      db,
      "INSERT INTO tenant_meta(tenant_id,revision,updated_at) VALUES(1,?,'2026-01-01T08:00:00') "
      "ON CONFLICT(tenant_id) DO UPDATE SET revision=excluded.revision,updated_at=excluded.updated_at");
  // The first transaction on a copy writes revision 1 and the operation "reference-op-1". The id
  // is new each time, so INSERT OR IGNORE below really adds a row instead of skipping it.
  meta.bind(1, ++r.next_operation);
  meta.exec();
  SQLite::Statement mirror(
      db,
      "INSERT INTO tenant_data(tenant_id,data_json,updated_at) VALUES(1,?,'2026-01-01T08:00:00') "
      "ON CONFLICT(tenant_id) DO UPDATE SET data_json=excluded.data_json,updated_at=excluded.updated_at");
  mirror.bindNoCopy(1, r.mirror);
  mirror.exec();
  db.exec(
      "INSERT INTO audit(tenant_id,at,actor,action,detail) VALUES(1,'2026-01-01T08:00:00','technician:bench',"
      "'tech_order_update','bench')");
  SQLite::Statement op(db,
                       "INSERT OR IGNORE INTO technician_offline_operations"
                       "(tenant_id,operation_id,tech_id,order_id,applied_at,response_json) "
                       "VALUES(1,?,'t0','1','2026-01-01T08:00:00',?)");
  // A named local, because it is bound without copying and has to live until op has run.
  const std::string id = "reference-op-" + std::to_string(r.next_operation);
  op.bindNoCopy(1, id);
  op.bindNoCopy(2, r.response);
  op.exec();
  db.exec("COMMIT");
}

void BM_ReferenceSql(benchmark::State& state, int index) {
  World& w = world();
  SizeWorld& s = w.sizes[index];
  // Copied on the first call only and outside the timed loop. Later repetitions go on with the
  // same file and the same counter.
  if (!s.reference) s.reference = take_reference_rows(w, index);
  SQLite::Database db(s.reference->db_path.string(), SQLite::OPEN_READWRITE, 10000);
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=NORMAL");
  db.exec("PRAGMA foreign_keys=ON");
  // Run before the clock starts, so the first-time cost of filling the page cache and the log is
  // not timed.
  reference_transaction(db, *s.reference);  // warm-up
  for (auto _ : state) reference_transaction(db, *s.reference);
}

// Gives names such as "BM_ReferenceSql/no_media". Registration and the lookups in main both use
// it, so the two agree.
std::string name(const char* kind, int index) { return std::string(kind) + "/" + kSizes[index].name; }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < kSizeCount; ++i) {
    const double min_time = i == kSizeCount - 1 ? 2.0 : 0.5;
    using Fn = void (*)(benchmark::State&, int);
    // The order within a size is a requirement: the references read the reply and the rows that
    // the server run produced.
    const std::pair<const char*, Fn> kinds[] = {{"BM_ServerUpdate", BM_ServerUpdate},
                                                {"BM_ReferenceWire", BM_ReferenceWire},
                                                {"BM_ReferenceSql", BM_ReferenceSql}};
    for (const auto& [kind, fn] : kinds) {
      // Wall time is used because much of the work happens in the server process or in the peer
      // thread, which the CPU time of the benchmark thread would leave out.
      benchmark::RegisterBenchmark(name(kind, i).c_str(), fn, i)
          ->UseRealTime()
          ->MinTime(min_time)
          ->Repetitions(3)
          ->Unit(benchmark::kMillisecond);
    }
  }
  world();  // the program folder, the document, the bodies and the server before the clock starts
  tavek::bench::RatioReporter reporter;
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  for (int i = 0; i < kSizeCount; ++i) {
    const double wire = reporter.time_of(name("BM_ReferenceWire", i));
    const double sql = reporter.time_of(name("BM_ReferenceSql", i));
    // Stored under a name of its own so that print_ratio can look it up like a measured time. With
    // 4 ms wire and 6 ms SQL the reference is 10 ms, and a server time of 25 ms gives a ratio of
    // 2.5.
    if (wire > 0 && sql > 0) reporter.record(name("Reference", i), wire + sql);
    const double server_ms = reporter.time_of(name("BM_ServerUpdate", i));
    if (server_ms > 0) std::printf("time per update, %s = %.2f ms\n", kSizes[i].name, server_ms);
    reporter.print_ratio("server / reference, " + std::string(kSizes[i].name), name("BM_ServerUpdate", i),
                         name("Reference", i));
  }
  const World& w = world();
  // The kB of /proc are units of 1,024 bytes, so the body is converted the same way: 17,300,000
  // bytes are about 16,895 kB, and a growth of 84,500 kB prints as 5.00. The prefix stands for the
  // body, as the tail adds only a few dozen bytes.
  const double body_kb = static_cast<double>(w.sizes[kSizeCount - 1].prefix.size()) / 1024.0;
  if (w.idle_kb > 0 && w.peak_kb > 0)
    std::printf("server peak memory above idle / body, photos_17mb = %.2f\n",
                static_cast<double>(w.peak_kb - w.idle_kb) / body_kb);
  return 0;
}
