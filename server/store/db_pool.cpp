#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "server/config.h"
#include "server/store/db.h"
#include "server/store/db_detail.h"
#include "server/store/open_connection.h"

namespace tavek::store {

namespace {

// Idle handles to the database of the held connection (see open_keepalive_connection).
struct IdleHandle {
  std::unique_ptr<SQLite::Database> db;
  std::unique_ptr<detail::StatementCache> cache;  // after db: finalized before the handle closes
  Connection::FileId id;
};
constexpr std::size_t kMaxIdleHandles = 8;

struct HandlePool {
  std::mutex m;
  std::string path;  // "" while no connection is held
  std::vector<IdleHandle> idle;
};

HandlePool& pool() {
  static HandlePool p;
  return p;
}

std::mutex& keepalive_mutex() {
  static std::mutex m;
  return m;
}

std::unique_ptr<SQLite::Database>& keepalive_slot() {
  static std::unique_ptr<SQLite::Database> db;
  return db;
}

}  // namespace

void Connection::release() noexcept {
  if (!db_) return;
  sqlite3* h = db_->getHandle();
  // Work that was not committed is abandoned, never half-kept.
  if (sqlite3_get_autocommit(h) == 0) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  if (sqlite3_get_autocommit(h) != 0 && cache_->holds_all_idle(h) && file_id_.ino != 0) {
    HandlePool& p = pool();
    std::lock_guard<std::mutex> guard(p.m);
    if (!p.path.empty() && p.path == path_ && p.idle.size() < kMaxIdleHandles) {
      p.idle.push_back({std::move(db_), std::move(cache_), file_id_});
      return;
    }
  }
  cache_.reset();
  db_.reset();
}

Connection conn() { return conn(server::config().DB_PATH); }

Connection conn(const std::filesystem::path& db_path) {
  const std::string path = detail::path_text(db_path);
  HandlePool& p = pool();
  for (;;) {
    IdleHandle h;
    {
      std::lock_guard<std::mutex> guard(p.m);
      if (p.idle.empty() || p.path != path) break;
      h = std::move(p.idle.back());
      p.idle.pop_back();
    }
    // A database file that was replaced or removed since the handle opened it is not this one.
    if (detail::file_id_of(path) != h.id) continue;
    // A caller may have changed the standard settings; they are set again through the C interface,
    // which parses no statement.
    sqlite3* raw = h.db->getHandle();
    if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(raw, detail::kLockWaitMs) != SQLITE_OK) {
      continue;
    }
    detail::set_checkpoint_mode(raw, path);
    return Connection(std::move(h.db), std::move(h.cache), path, h.id);
  }
  return Connection(db_path);
}

void open_keepalive_connection() { open_keepalive_connection(server::config().DB_PATH); }

void open_keepalive_connection(const std::filesystem::path& db_path) {
  std::lock_guard<std::mutex> guard(keepalive_mutex());
  auto& slot = keepalive_slot();
  if (slot) return;
  auto db = std::make_unique<SQLite::Database>(detail::path_text(db_path), SQLite::OPEN_READWRITE,
                                               detail::kLockWaitMs);
  // One read attaches the connection to the log and its shared-memory index; the statement is
  // finished at once so no snapshot stays pinned.
  db->exec("SELECT count(*) FROM sqlite_master");
  slot = std::move(db);
  detail::start_log_checkpointer(detail::path_text(db_path));
  HandlePool& p = pool();
  std::lock_guard<std::mutex> pool_guard(p.m);
  p.path = detail::path_text(db_path);
}

void close_keepalive_connection() {
  stop_log_checkpointer();
  std::vector<IdleHandle> closing;
  {
    HandlePool& p = pool();
    std::lock_guard<std::mutex> pool_guard(p.m);
    p.path.clear();
    closing.swap(p.idle);
  }
  closing.clear();
  std::lock_guard<std::mutex> guard(keepalive_mutex());
  keepalive_slot().reset();
}

std::size_t idle_connection_count() {
  HandlePool& p = pool();
  std::lock_guard<std::mutex> guard(p.m);
  return p.idle.size();
}

bool keepalive_connection_open() {
  std::lock_guard<std::mutex> guard(keepalive_mutex());
  return keepalive_slot() != nullptr;
}

}  // namespace tavek::store
