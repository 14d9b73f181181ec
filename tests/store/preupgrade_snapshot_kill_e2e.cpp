// A start killed while it copies the database into the pre-upgrade snapshot never leaves a broken
// copy under a snapshot's name: the built server is killed at moments spread over the copy of a
// database of about 50 MB, and after every kill, and after the start that follows the last one,
// each file under a snapshot name opens with all its tables and rows, and nothing of a killed copy
// outlives the next start.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "server/config.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "tests/support/program_world.h"

namespace tavek::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kAuditRows = 50000;

struct Shape {
  std::vector<std::string> tables;
  std::int64_t audit_rows = 0;
  bool operator==(const Shape&) const = default;
};

// Read without touching the file: no journal is rolled back, no side file made.
std::optional<Shape> shape_of(const fs::path& db) {
  try {
    SQLite::Database d("file:" + db.string() + "?immutable=1", SQLite::OPEN_READONLY | SQLite::OPEN_URI);
    SQLite::Statement check(d, "PRAGMA integrity_check");
    if (!check.executeStep() || check.getColumn(0).getString() != "ok") return std::nullopt;
    Shape s;
    SQLite::Statement names(d, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    while (names.executeStep()) s.tables.push_back(names.getColumn(0).getString());
    s.audit_rows = d.execAndGet("SELECT COUNT(*) FROM audit").getInt64();
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_snapshot_name(const std::string& name) {
  return name.starts_with("tavek_before_") && name.ends_with(".db");
}

// Names in the snapshot folder that are neither snapshots nor SQLite's side files of one.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!is_snapshot_name(name)) out.push_back(name);
  }
  return out;
}

void expect_snapshots_whole(const fs::path& dir, const Shape& expected, const std::string& when) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!is_snapshot_name(name)) continue;
    const auto shape = shape_of(e.path());
    EXPECT_TRUE(shape && *shape == expected) << when << ": " << name << " is not a whole copy";
  }
}

// Waits until a copy is begun in the folder (a file made for it, under whatever name); false when
// none begins in time.
class CopyWatch {
 public:
  explicit CopyWatch(const fs::path& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    fs::create_directories(dir);
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~CopyWatch() { ::close(fd_); }
  bool wait_for_copy(std::chrono::milliseconds timeout) {
    alignas(inotify_event) char buf[4096];
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        const std::string name = e->len ? e->name : "";
        if (name.find("tavek_before_") != std::string::npos && !name.ends_with("-journal")) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return false;
  }

 private:
  int fd_;
};

TEST(PreupgradeSnapshotKilled, EveryFileUnderASnapshotNameIsAWholeCopy) {
  ProgramFolder folder;
  server::install_config(server::ServerConfig::load(folder.environment(0), folder.path()));
  const auto& cfg = server::config();
  store::init_db();
  {
    store::Connection c = store::conn();
    c.execute(
        "INSERT INTO tenants(id,tenant_code,name,created_at) "
        "VALUES(1,'TV-000001','مؤسسة','2026-01-01T00:00:00')");
    const std::string detail(1000, 'x');
    for (int i = 0; i < kAuditRows; ++i)
      c.execute(
          "INSERT INTO audit(at,tenant_id,actor,action,detail) "
          "VALUES('2026-01-01T00:00:00',1,'tenant','bulk',?)",
          Json::array({detail}));
    c.commit();
    c.query("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  store::close_keepalive_connection();
  const Shape expected = *shape_of(cfg.DB_PATH);
  ASSERT_EQ(expected.audit_rows, kAuditRows);
  ASSERT_GT(fs::file_size(cfg.DB_PATH), 50u * 1000 * 1000);

  // How long one copy takes on this machine, made the way the start makes it.
  const fs::path probe = folder.root() / "probe.db";
  const auto t0 = Clock::now();
  store::backup_database(cfg.DB_PATH, probe);
  const auto copy_time = Clock::now() - t0;
  fs::remove(probe);

  const fs::path dir = cfg.QA_SNAPSHOT_DIR;
  constexpr int kKills = 8;
  int killed_during_copy = 0;
  for (int k = 0; k < kKills && !fs::exists(cfg.QA_PREFLIGHT_MARKER); ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    CopyWatch watch(dir);
    ServerProcess p(folder, folder.environment(free_port()));
    ASSERT_TRUE(watch.wait_for_copy(60s)) << p.out() << p.err();
    std::this_thread::sleep_for(copy_time * k / kKills);
    killed_during_copy += !fs::exists(cfg.QA_PREFLIGHT_MARKER);
    p.signal(SIGKILL);
    p.wait_exit();
    expect_snapshots_whole(dir, expected, "after kill " + std::to_string(k));
  }
  EXPECT_GT(killed_during_copy, 0);

  // The start after the kills takes its copy whole and leaves nothing of theirs.
  ServerProcess p(folder, folder.environment(free_port()));
  ASSERT_TRUE(p.wait_for_output("Press Ctrl+C to stop the local server.")) << p.out() << p.err();
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_TRUE(fs::exists(cfg.QA_PREFLIGHT_MARKER));
  expect_snapshots_whole(dir, expected, "after the last start");
  EXPECT_EQ(leftovers(dir), std::vector<std::string>{});
  std::size_t snapshots = 0;
  for (const auto& e : fs::directory_iterator(dir))
    snapshots += is_snapshot_name(e.path().filename().string());
  EXPECT_GE(snapshots, 1u);
}

}  // namespace
}  // namespace tavek::testing
