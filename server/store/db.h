#pragma once
// The one way to reach the database. A Connection opens a transaction on its own only when it is
// about to change data (INSERT/UPDATE/DELETE/REPLACE), so reads never pin a snapshot; the code that
// owns the connection commits, and a connection dropped without a commit rolls its changes back.
//
// Statements are prepared once per database handle and kept by their SQL text: a request runs the
// same few dozen statements every time, and parsing them again was a large share of a small save.
// A kept statement is reset and its bindings cleared as soon as a call is done with it, so it holds
// no read and no copy of a parameter between uses; SQLite prepares it again by itself after a
// schema change. Each handle has its own statements and they are finalized when the handle closes.
#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"

struct sqlite3_stmt;

namespace tavek::store {

// One result row: column name -> value, in the order of the result columns. INTEGER -> integer,
// REAL -> double, TEXT -> string, NULL -> null, BLOB -> string of bytes.
using Row = Json;

namespace detail {
class StatementCache;
struct CachedStatement;
}  // namespace detail

class Connection {
 public:
  // One statement lent from the connection's kept statements for a loop of binds and steps; it goes
  // back, reset and with its bindings cleared, when this object ends. A statement already lent out
  // (the same text run again while its rows are still being read) is never lent twice: the second
  // use gets a statement of its own, finalized after it. Must not outlive its connection.
  class Prepared {
   public:
    Prepared(Prepared&& other) noexcept;
    Prepared& operator=(Prepared&&) = delete;
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    ~Prepared();

    // Positions start at 1. Text bound as a view is not copied: it must stay alive and unchanged
    // until the statement is reset or ends.
    void bind(int pos, std::int64_t v);
    void bind_view(int pos, std::string_view text);
    void bind_all(const Json& params);  // the whole list, as execute() binds it
    // Next row, false at the end. A statement that changes data opens the implicit transaction
    // before its first step, as execute() does.
    bool step();
    std::string_view text(int col) const;  // "" for NULL
    Row row() const;
    // Ends this use (keeping the bindings) so the statement can be stepped again.
    void reset();

   private:
    friend class Connection;
    Prepared(SQLite::Database& db, detail::StatementCache& cache, std::string_view sql);
    SQLite::Database* db_;
    detail::StatementCache* cache_;
    detail::CachedStatement* entry_;  // null when the statement is the caller's own (see above)
    sqlite3_stmt* stmt_;
    bool changes_;
    bool started_ = false;
  };

  // Opens (creating if needed) with the standard settings: 10 s lock wait, foreign keys enforced.
  explicit Connection(const std::filesystem::path& db_path);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // rolls back an open transaction

  // One statement, positional ? parameters bound from a JSON array (null, integer, double, string;
  // a bool binds 0/1). INSERT/UPDATE/DELETE/REPLACE first open a deferred transaction when none is
  // open. Returns the number of changed rows.
  int execute(std::string_view sql, const Json& params = Json::array());
  std::vector<Row> query(std::string_view sql, const Json& params = Json::array());
  std::optional<Row> query_one(std::string_view sql, const Json& params = Json::array());
  // Several statements, no parameters, no implicit transaction.
  void executescript(std::string_view sql);

  void commit();
  void rollback();
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  SQLite::Database& raw();
  // A kept statement for code that binds and steps by itself (large texts without a copy, rows read
  // one at a time).
  Prepared prepare(std::string_view sql);
  // Statements kept on this connection's handle.
  std::size_t kept_statement_count() const;

  // Identity of the database file the handle opened (device and inode), 0 when unknown.
  struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileId&) const = default;
  };

 private:
  Connection(std::unique_ptr<SQLite::Database> db, std::unique_ptr<detail::StatementCache> cache,
             std::string path, FileId id);
  void release() noexcept;
  friend Connection conn(const std::filesystem::path& db_path);

  // Declared before the statements, so that they are finalized before the handle closes.
  std::unique_ptr<SQLite::Database> db_;
  std::unique_ptr<detail::StatementCache> cache_;
  std::string path_;
  FileId file_id_;
};

// Scope of one sub-step whose writes must vanish when it fails while the writes of earlier
// sub-steps stay for the owner to commit. In an open transaction it marks a savepoint: release()
// keeps the sub-step's writes, leaving without it rolls back to the mark. With no transaction open
// it issues nothing (a savepoint there would start a transaction and commit at its release, and
// would take a read snapshot before the first write); leaving without release() then rolls back the
// transaction the sub-step opened. It never commits.
class Savepoint {
 public:
  explicit Savepoint(Connection& c);
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  void release();

 private:
  Connection& c_;
  std::string name_;  // empty when no transaction was open at the start
  bool done_ = false;
};

// For a connection about to read the whole file (the start's checks): its pages are then read in
// place through a map of the file instead of being copied one by one out of the system's file cache.
// kNoFileMapPragma takes the map away again before a pooled handle goes back to other work.
inline constexpr const char* kWholeFileMapPragma = "PRAGMA mmap_size=1073741824";
inline constexpr const char* kNoFileMapPragma = "PRAGMA mmap_size=0";

// Copies a live database with SQLite's online backup, so readers and writers may go on meanwhile.
void backup_database(const std::filesystem::path& from, const std::filesystem::path& to);

// Once the schema exists the server keeps one more connection open for its whole life: when the last
// connection to a database in write-ahead-log mode closes, SQLite checkpoints and deletes the log, and
// every short-lived request connection would then pay for rebuilding it. The held connection runs no
// statement after opening, so it never pins a snapshot or takes a lock.
//
// While the held connection is open, connections to its database are not closed either: up to a few
// idle handles are kept and handed out again by the store's conn() (open_connection.h), which spares
// each request the schema parse of a new handle. A handle goes back only with no open transaction
// and no unfinished statement, its standard settings are set again when it is reused, and a handle
// whose file was replaced or removed meanwhile is closed instead of reused.
//
// While it is held, a commit never checkpoints the log itself: a thread of the store does, once the
// log has grown past SQLite's usual threshold, so no request waits for the checkpoint's syncs (see
// db_checkpointer.cpp for how the log stays bounded). Closing the held connection, or
// stop_log_checkpointer, ends that thread after the checkpoint under way; commits then checkpoint as
// SQLite does by itself.
void open_keepalive_connection();  // on config().DB_PATH; a second call keeps the first connection
void open_keepalive_connection(const std::filesystem::path& db_path);
void close_keepalive_connection();  // also closes the idle handles and stops the checkpointer
void stop_log_checkpointer();
// Checkpoints the thread has run since the program started.
std::uint64_t log_checkpoint_runs();
bool keepalive_connection_open();
// Number of idle handles kept for reuse.
std::size_t idle_connection_count();

}  // namespace tavek::store
