#pragma once
// Private to the store: what the database files share. db.cpp opens connections and keeps their
// transactions and savepoints, db_statements.cpp prepares, keeps and runs statements,
// db_checkpointer.cpp copies the held database's log back, db_pool.cpp holds the keep-alive
// connection and the idle handles that conn() hands out again.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/store/db.h"

namespace tavek::store::detail {

inline constexpr int kLockWaitMs = 10000;

inline std::string path_text(const std::filesystem::path& p) { return p.string(); }

Connection::FileId file_id_of(const std::string& path);

// Statements that change rows open the implicit transaction; everything else (SELECT, PRAGMA,
// CREATE, ALTER, BEGIN, COMMIT ...) runs as it stands.
bool changes_data(std::string_view sql);
// Prepares exactly one statement; text after it other than white space and comments is refused.
sqlite3_stmt* prepare_one(sqlite3* db, std::string_view sql, bool kept);

// Enough for every statement the server runs; text built with values in it would otherwise grow a
// handle's statements without end.
inline constexpr std::size_t kMaxKeptStatements = 200;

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

// Handles of the held database leave the log to the checkpointer; others keep SQLite's automatic
// checkpoint. Both through the C interface, which parses no statement.
void set_checkpoint_mode(sqlite3* db, const std::string& path);
// Starts the checkpointer for the held database; a second start keeps the first.
void start_log_checkpointer(const std::string& path);

}  // namespace tavek::store::detail
