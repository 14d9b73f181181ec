#include "server/store/db.h"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "server/config.h"

namespace tavek::store {

namespace {

constexpr int kLockWaitMs = 10000;

// Skips white space and SQL comments; returns what follows.
std::string_view skip_space_and_comments(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    const unsigned char c = static_cast<unsigned char>(sql[i]);
    if (std::isspace(c)) {
      ++i;
    } else if (sql.compare(i, 2, "--") == 0) {
      const std::size_t end = sql.find('\n', i);
      i = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.compare(i, 2, "/*") == 0) {
      const std::size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return sql.substr(i);
}

// Statements that change rows open the implicit transaction; everything else (SELECT, PRAGMA,
// CREATE, ALTER, BEGIN, COMMIT ...) runs as it stands.
bool changes_data(std::string_view sql) {
  const std::string_view rest = skip_space_and_comments(sql);
  std::size_t n = 0;
  while (n < rest.size() && std::isalpha(static_cast<unsigned char>(rest[n]))) ++n;
  std::string word(rest.substr(0, n));
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

// Prepares exactly one statement; text after it other than white space and comments is refused.
sqlite3_stmt* prepare_one(sqlite3* db, std::string_view sql, bool kept) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw SQLite::Exception("statement text too long", SQLITE_TOOBIG);
  }
  const char* tail = nullptr;
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                    kept ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, &tail);
  if (rc != SQLITE_OK) throw SQLite::Exception(db, rc);
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!skip_space_and_comments(rest).empty()) {
    sqlite3_finalize(stmt);
    throw SQLite::Exception("only one statement can be executed at a time", SQLITE_MISUSE);
  }
  return stmt;  // null for text without a statement (only comments); it then runs as nothing
}

void bind_params(sqlite3* db, sqlite3_stmt* stmt, const Json& params) {
  const Json empty_list = Json::array();
  const Json& list = params.is_null() ? empty_list : params;
  if (!list.is_array()) throw SQLite::Exception("statement parameters must be a list", SQLITE_MISUSE);
  const int expected = stmt == nullptr ? 0 : sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != list.size()) {
    throw SQLite::Exception("statement expects " + std::to_string(expected) + " parameters, " +
                                std::to_string(list.size()) + " given",
                            SQLITE_RANGE);
  }
  for (int i = 0; i < expected; ++i) {
    const Json& v = list[static_cast<std::size_t>(i)];
    const int pos = i + 1;
    int rc = SQLITE_OK;
    switch (v.type()) {
      case Json::value_t::null:
        rc = sqlite3_bind_null(stmt, pos);
        break;
      case Json::value_t::boolean:
        rc = sqlite3_bind_int64(stmt, pos, v.get<bool>() ? 1 : 0);
        break;
      case Json::value_t::number_integer:
        rc = sqlite3_bind_int64(stmt, pos, v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned: {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          throw SQLite::Exception("integer parameter out of range", SQLITE_RANGE);
        }
        rc = sqlite3_bind_int64(stmt, pos, static_cast<std::int64_t>(u));
        break;
      }
      case Json::value_t::number_float:
        rc = sqlite3_bind_double(stmt, pos, v.get<double>());
        break;
      case Json::value_t::string: {
        const auto& s = v.get_ref<const std::string&>();
        rc = sqlite3_bind_text64(stmt, pos, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      default:
        throw SQLite::Exception("unsupported parameter type at position " + std::to_string(pos),
                                SQLITE_MISMATCH);
    }
    if (rc != SQLITE_OK) throw SQLite::Exception(db, rc);
  }
}

Row row_of(sqlite3_stmt* stmt) {
  Row r = Json::object();
  const int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    const std::string key = name == nullptr ? std::string() : std::string(name);
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        r[key] = static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
        break;
      case SQLITE_FLOAT:
        r[key] = sqlite3_column_double(stmt, i);
        break;
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        r[key] = std::string(p == nullptr ? "" : p, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
        r[key] = p == nullptr ? std::string() : std::string(p, size);
        break;
      }
      default:
        r[key] = nullptr;
    }
  }
  return r;
}

std::string path_text(const std::filesystem::path& p) { return p.string(); }

// Enough for every statement the server runs; text built with values in it would otherwise grow a
// handle's statements without end.
constexpr std::size_t kMaxKeptStatements = 200;

}  // namespace

namespace detail {

struct CachedStatement {
  sqlite3_stmt* stmt = nullptr;
  bool changes = false;
  bool lent = false;
  std::uint64_t last_use = 0;
};

class StatementCache {
 public:
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() {
    for (auto& [sql, e] : kept_) sqlite3_finalize(e.stmt);
  }

  // The kept statement for the text, prepared now when new; null while it is lent out (or the text
  // holds no statement), and the caller then prepares one of its own.
  CachedStatement* lend(sqlite3* db, std::string_view sql) {
    if (auto it = kept_.find(sql); it != kept_.end()) {
      if (it->second.lent) return nullptr;
      it->second.lent = true;
      it->second.last_use = ++tick_;
      return &it->second;
    }
    sqlite3_stmt* stmt = prepare_one(db, sql, true);
    if (stmt == nullptr) return nullptr;
    if (kept_.size() >= kMaxKeptStatements) drop_least_recent();
    auto [it, added] =
        kept_.emplace(std::string(sql), CachedStatement{stmt, changes_data(sql), true, ++tick_});
    return &it->second;
  }

  // Back to the kept ones: its read (if any) ends and no parameter copy stays behind.
  static void give_back(CachedStatement* e) {
    sqlite3_reset(e->stmt);
    sqlite3_clear_bindings(e->stmt);
    e->lent = false;
  }

  std::size_t size() const { return kept_.size(); }

  // True when every statement open on the handle is a kept one and none is lent out or running.
  bool holds_all_idle(sqlite3* db) const {
    std::size_t open = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
      if (sqlite3_stmt_busy(s)) return false;
      ++open;
    }
    if (open != kept_.size()) return false;
    for (const auto& [sql, e] : kept_)
      if (e.lent) return false;
    return true;
  }

 private:
  void drop_least_recent() {
    auto oldest = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (!it->second.lent && (oldest == kept_.end() || it->second.last_use < oldest->second.last_use))
        oldest = it;
    }
    if (oldest == kept_.end()) return;  // all lent out: grow rather than finalize a statement in use
    sqlite3_finalize(oldest->second.stmt);
    kept_.erase(oldest);
  }

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> kept_;
  std::uint64_t tick_ = 0;
};

}  // namespace detail

namespace {

Connection::FileId file_id_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void apply_standard_settings(SQLite::Database& db) {
  db.exec("PRAGMA foreign_keys=ON");
  db.exec("PRAGMA busy_timeout=10000");
  // A whole-document load reads every row of the tenant and sorts each table by position: with
  // SQLite's 2 MB default a large tenant missed the cache on every page and spilled its sorts to
  // temporary files. 64 MB is a ceiling, taken only as pages are read.
  db.exec("PRAGMA cache_size=-65536");
}

// Checkpoints of the held database's log (see open_keepalive_connection). A commit that leaves the
// log at kCheckpointPages or more (SQLite's own threshold for its automatic checkpoint) only wakes
// the checkpointer, which copies the log back on a handle of its own without blocking readers or
// writers; a PASSIVE checkpoint never waits. When writers outrun it and the log passes
// kLogPagesBound anyway, the next checkpoint is a RESTART: it waits for the writer of the moment,
// holds the next one off while it copies, and makes the next commit start the log from its
// beginning, so the log stays bounded.
constexpr int kCheckpointPages = 1000;
constexpr int kLogPagesBound = 25000;

class Checkpointer {
 public:
  // A program that ends without closing the held connection still ends cleanly: a joinable thread
  // left to the destructor of std::thread would abort it.
  ~Checkpointer() { stop(); }

  void start(const std::string& path) {
    std::lock_guard<std::mutex> l(m_);
    if (thread_.joinable()) return;
    path_ = path;
    stopping_ = false;
    due_ = false;
    thread_ = std::thread([this] { run(); });
  }

  // Waits for a checkpoint under way to end; later commits checkpoint as SQLite does by itself.
  void stop() {
    std::thread ending;
    {
      std::lock_guard<std::mutex> l(m_);
      if (!thread_.joinable()) return;
      stopping_ = true;
      ending = std::move(thread_);
      path_.clear();
    }
    cv_.notify_all();
    ending.join();
  }

  bool runs_for(const std::string& path) {
    std::lock_guard<std::mutex> l(m_);
    return thread_.joinable() && !stopping_ && path_ == path;
  }

  // False when no checkpointer runs: the commit's own handle then checkpoints.
  std::uint64_t runs() const { return runs_.load(); }

  bool wake() {
    {
      std::lock_guard<std::mutex> l(m_);
      if (!thread_.joinable() || stopping_) return false;
      due_ = true;
    }
    cv_.notify_one();
    return true;
  }

 private:
  void run() {
    for (bool restart = false;;) {
      std::string path;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [this, restart] { return due_ || stopping_ || restart; });
        if (stopping_) return;
        due_ = false;
        path = path_;
      }
      restart = checkpoint(path, restart) > kLogPagesBound;
      ++runs_;
    }
  }

  // Frames left in the log, 0 when the checkpoint did not run. A new handle each time: the file may
  // have been replaced since the last one, and a handle opened without create never makes one.
  static int checkpoint(const std::string& path, bool restart) {
    sqlite3* db = nullptr;
    int log_frames = 0;
    // A new handle has not looked at the log yet and would checkpoint nothing: one read attaches it.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, kLockWaitMs);
      int checkpointed = 0;
      if (sqlite3_wal_checkpoint_v2(db, nullptr,
                                    restart ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE,
                                    &log_frames, &checkpointed) != SQLITE_OK ||
          restart) {
        log_frames = 0;  // busy or failed: the next commit past the threshold tries again
      }
    }
    sqlite3_close(db);
    return log_frames;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::thread thread_;
  std::string path_;
  bool stopping_ = false;
  bool due_ = false;
  std::atomic<std::uint64_t> runs_{0};
};

Checkpointer& checkpointer() {
  static Checkpointer c;
  return c;
}

int on_log_commit(void*, sqlite3* db, const char* schema, int log_pages) {
  if (log_pages >= kCheckpointPages && !checkpointer().wake()) sqlite3_wal_checkpoint(db, schema);
  return SQLITE_OK;
}

// Handles of the held database leave the log to the checkpointer; others keep SQLite's automatic
// checkpoint. Both through the C interface, which parses no statement.
void set_checkpoint_mode(sqlite3* db, const std::string& path) {
  if (checkpointer().runs_for(path))
    sqlite3_wal_hook(db, on_log_commit, nullptr);
  else
    sqlite3_wal_autocheckpoint(db, kCheckpointPages);
}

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

}  // namespace

Connection::Connection(const std::filesystem::path& db_path)
    : db_(std::make_unique<SQLite::Database>(path_text(db_path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                             kLockWaitMs)),
      cache_(std::make_unique<detail::StatementCache>()),
      path_(path_text(db_path)) {
  apply_standard_settings(*db_);
  set_checkpoint_mode(db_->getHandle(), path_);
  file_id_ = file_id_of(path_);
}

Connection::Connection(std::unique_ptr<SQLite::Database> db, std::unique_ptr<detail::StatementCache> cache,
                       std::string path, FileId id)
    : db_(std::move(db)), cache_(std::move(cache)), path_(std::move(path)), file_id_(id) {}

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::move(other.db_);
    cache_ = std::move(other.cache_);
    path_ = std::move(other.path_);
    file_id_ = other.file_id_;
  }
  return *this;
}

Connection::~Connection() { release(); }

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

Connection::Prepared::Prepared(SQLite::Database& db, detail::StatementCache& cache, std::string_view sql)
    : db_(&db), cache_(&cache), entry_(cache.lend(db.getHandle(), sql)) {
  if (entry_ != nullptr) {
    stmt_ = entry_->stmt;
    changes_ = entry_->changes;
  } else {
    stmt_ = prepare_one(db.getHandle(), sql, false);
    changes_ = changes_data(sql);
  }
}

Connection::Prepared::Prepared(Prepared&& other) noexcept
    : db_(other.db_),
      cache_(other.cache_),
      entry_(other.entry_),
      stmt_(other.stmt_),
      changes_(other.changes_),
      started_(other.started_) {
  other.cache_ = nullptr;
  other.entry_ = nullptr;
  other.stmt_ = nullptr;
}

Connection::Prepared::~Prepared() {
  if (entry_ != nullptr)
    detail::StatementCache::give_back(entry_);
  else
    sqlite3_finalize(stmt_);
}

void Connection::Prepared::bind(int pos, std::int64_t v) {
  if (stmt_ == nullptr) throw SQLite::Exception("statement has no parameters", SQLITE_RANGE);
  const int rc = sqlite3_bind_int64(stmt_, pos, v);
  if (rc != SQLITE_OK) throw SQLite::Exception(db_->getHandle(), rc);
}

void Connection::Prepared::bind_view(int pos, std::string_view text) {
  if (stmt_ == nullptr) throw SQLite::Exception("statement has no parameters", SQLITE_RANGE);
  const int rc = sqlite3_bind_text64(stmt_, pos, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) throw SQLite::Exception(db_->getHandle(), rc);
}

void Connection::Prepared::bind_all(const Json& params) { bind_params(db_->getHandle(), stmt_, params); }

bool Connection::Prepared::step() {
  if (stmt_ == nullptr) return false;
  sqlite3* h = db_->getHandle();
  if (!started_) {
    if (changes_ && sqlite3_get_autocommit(h) != 0) db_->exec("BEGIN");
    started_ = true;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw SQLite::Exception(h, rc);
}

std::string_view Connection::Prepared::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (p == nullptr) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
}

Row Connection::Prepared::row() const { return row_of(stmt_); }

void Connection::Prepared::reset() {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
  started_ = false;
}

Connection::Prepared Connection::prepare(std::string_view sql) { return Prepared(raw(), *cache_, sql); }

std::size_t Connection::kept_statement_count() const { return cache_ ? cache_->size() : 0; }

int Connection::execute(std::string_view sql, const Json& params) {
  Prepared st = prepare(sql);
  st.bind_all(params);
  while (st.step()) {
  }
  return st.changes_ ? sqlite3_changes(db_->getHandle()) : 0;
}

std::vector<Row> Connection::query(std::string_view sql, const Json& params) {
  Prepared st = prepare(sql);
  st.bind_all(params);
  std::vector<Row> rows;
  while (st.step()) rows.push_back(st.row());
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, const Json& params) {
  Prepared st = prepare(sql);
  st.bind_all(params);
  if (!st.step()) return std::nullopt;
  return st.row();
}

void Connection::executescript(std::string_view sql) { raw().exec(std::string(sql)); }

void Connection::commit() {
  if (in_transaction()) raw().exec("COMMIT");
}

void Connection::rollback() {
  if (in_transaction()) raw().exec("ROLLBACK");
}

namespace {

std::atomic<std::uint64_t> savepoint_counter{0};

}  // namespace

Savepoint::Savepoint(Connection& c) : c_(c) {
  if (!c_.in_transaction()) return;
  name_ = "tavek_step_" + std::to_string(++savepoint_counter);
  c_.raw().exec("SAVEPOINT " + name_);
}

void Savepoint::release() {
  if (done_) return;
  done_ = true;
  if (!name_.empty() && c_.in_transaction()) c_.raw().exec("RELEASE " + name_);
}

Savepoint::~Savepoint() {
  if (done_) return;
  try {
    if (name_.empty()) {
      c_.rollback();
    } else if (c_.in_transaction()) {
      // A failed statement may have ended the transaction already; then there is nothing to undo.
      c_.raw().exec("ROLLBACK TO " + name_);
      c_.raw().exec("RELEASE " + name_);
    }
  } catch (...) {
    // Unwinding from the sub-step's own failure: the connection's owner sees that failure.
  }
}

bool Connection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_->getHandle()) == 0; }

std::int64_t Connection::last_insert_rowid() const { return db_ ? db_->getLastInsertRowid() : 0; }

SQLite::Database& Connection::raw() {
  if (!db_) throw SQLite::Exception("connection was moved away", SQLITE_MISUSE);
  return *db_;
}

Connection conn() { return conn(server::config().DB_PATH); }

Connection conn(const std::filesystem::path& db_path) {
  const std::string path = path_text(db_path);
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
    if (file_id_of(path) != h.id) continue;
    // A caller may have changed the standard settings; they are set again through the C interface,
    // which parses no statement.
    sqlite3* raw = h.db->getHandle();
    if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, nullptr) != SQLITE_OK ||
        sqlite3_busy_timeout(raw, kLockWaitMs) != SQLITE_OK) {
      continue;
    }
    set_checkpoint_mode(raw, path);
    return Connection(std::move(h.db), std::move(h.cache), path, h.id);
  }
  return Connection(db_path);
}

void backup_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The source must exist: a backup of a missing file must fail, not create an empty database.
  SQLite::Database source(path_text(from), SQLite::OPEN_READWRITE, kLockWaitMs);
  SQLite::Database target(path_text(to), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kLockWaitMs);
  SQLite::Backup backup(target, source);
  const int rc = backup.executeStep(-1);
  if (rc != SQLITE_DONE) throw SQLite::Exception(target.getHandle(), rc);
}

namespace {

std::mutex& keepalive_mutex() {
  static std::mutex m;
  return m;
}

std::unique_ptr<SQLite::Database>& keepalive_slot() {
  static std::unique_ptr<SQLite::Database> db;
  return db;
}

}  // namespace

void open_keepalive_connection() { open_keepalive_connection(server::config().DB_PATH); }

void open_keepalive_connection(const std::filesystem::path& db_path) {
  std::lock_guard<std::mutex> guard(keepalive_mutex());
  auto& slot = keepalive_slot();
  if (slot) return;
  auto db = std::make_unique<SQLite::Database>(path_text(db_path), SQLite::OPEN_READWRITE, kLockWaitMs);
  // One read attaches the connection to the log and its shared-memory index; the statement is
  // finished at once so no snapshot stays pinned.
  db->exec("SELECT count(*) FROM sqlite_master");
  slot = std::move(db);
  checkpointer().start(path_text(db_path));
  HandlePool& p = pool();
  std::lock_guard<std::mutex> pool_guard(p.m);
  p.path = path_text(db_path);
}

void stop_log_checkpointer() { checkpointer().stop(); }

std::uint64_t log_checkpoint_runs() { return checkpointer().runs(); }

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
