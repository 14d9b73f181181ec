#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <cctype>
#include <limits>
#include <string>

#include "server/store/db.h"
#include "server/store/db_detail.h"

namespace tavek::store {

namespace {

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

}  // namespace

namespace detail {

bool changes_data(std::string_view sql) {
  const std::string_view rest = skip_space_and_comments(sql);
  std::size_t n = 0;
  while (n < rest.size() && std::isalpha(static_cast<unsigned char>(rest[n]))) ++n;
  std::string word(rest.substr(0, n));
  for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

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

}  // namespace detail

Connection::Prepared::Prepared(SQLite::Database& db, detail::StatementCache& cache, std::string_view sql)
    : db_(&db), cache_(&cache), entry_(cache.lend(db.getHandle(), sql)) {
  if (entry_ != nullptr) {
    stmt_ = entry_->stmt;
    changes_ = entry_->changes;
  } else {
    stmt_ = detail::prepare_one(db.getHandle(), sql, false);
    changes_ = detail::changes_data(sql);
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

}  // namespace tavek::store
