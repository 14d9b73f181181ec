#include "server/store/db.h"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "server/store/db_detail.h"

namespace tavek::store {

namespace {

void apply_standard_settings(SQLite::Database& db) {
  db.exec("PRAGMA foreign_keys=ON");
  db.exec("PRAGMA busy_timeout=10000");
  // A whole-document load reads every row of the tenant and sorts each table by position: with
  // SQLite's 2 MB default a large tenant missed the cache on every page and spilled its sorts to
  // temporary files. 64 MB is a ceiling, taken only as pages are read.
  db.exec("PRAGMA cache_size=-65536");
}

}  // namespace

namespace detail {

Connection::FileId file_id_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace detail

Connection::Connection(const std::filesystem::path& db_path)
    : db_(std::make_unique<SQLite::Database>(
          detail::path_text(db_path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, detail::kLockWaitMs)),
      cache_(std::make_unique<detail::StatementCache>()),
      path_(detail::path_text(db_path)) {
  apply_standard_settings(*db_);
  detail::set_checkpoint_mode(db_->getHandle(), path_);
  file_id_ = detail::file_id_of(path_);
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

void backup_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The source must exist: a backup of a missing file must fail, not create an empty database.
  SQLite::Database source(detail::path_text(from), SQLite::OPEN_READWRITE, detail::kLockWaitMs);
  SQLite::Database target(detail::path_text(to), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                          detail::kLockWaitMs);
  SQLite::Backup backup(target, source);
  const int rc = backup.executeStep(-1);
  if (rc != SQLITE_DONE) throw SQLite::Exception(target.getHandle(), rc);
}

}  // namespace tavek::store
