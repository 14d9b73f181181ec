#include "server/recovery/db_summary.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <vector>

#include "base/text.h"
#include "base/value.h"
#include "base/work_pool.h"
#include "server/store/db.h"

namespace tavek::recovery {

namespace fs = std::filesystem;

namespace {

constexpr int kReadLockWaitMs = 3000;

// A stored value as identity text: NULL, an empty text and a numeric zero all read as "".
std::string identity_text(const SQLite::Column& c) {
  switch (c.getType()) {
    case SQLITE_NULL:
      return "";
    case SQLITE_INTEGER: {
      const std::int64_t v = c.getInt64();
      return v == 0 ? std::string() : std::to_string(v);
    }
    case SQLITE_FLOAT: {
      const double v = c.getDouble();
      return v == 0 ? std::string() : json::format_double(v);
    }
    default:
      return std::string(static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.getBytes()));
  }
}

std::int64_t count_rows(SQLite::Database& db, std::string_view table) {
  SQLite::Statement q(db, "SELECT COUNT(*) FROM \"" + std::string(table) + "\"");
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

bool regular_file_at(const fs::path& path) {
  // status() reports a missing path (or a missing folder on the way) as not_found without throwing;
  // anything else that keeps the path from being examined reaches the caller.
  return fs::is_regular_file(fs::status(path));
}

// The file's two checks, each one whole pass over it.
void quick_check(SQLite::Database& db, Json& s) {
  SQLite::Statement q(db, "PRAGMA quick_check");
  s["quickCheck"] = q.executeStep() ? std::string(q.getColumn(0).getText()) : std::string("unknown");
}

void foreign_key_check(SQLite::Database& db, Json& s) {
  SQLite::Statement q(db, "PRAGMA foreign_key_check");
  std::int64_t n = 0;
  while (q.executeStep()) ++n;
  s["foreignKeyErrors"] = n;
}

// What the file holds: tenants, their identities, the mirror's size, the counted tables.
void contents(SQLite::Database& db, Json& s) {
  std::set<std::string> tables;
  {
    SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type='table'");
    while (q.executeStep()) tables.insert(q.getColumn(0).getText());
  }

  if (tables.count("tenants")) {
    s["tenants"] = count_rows(db, "tenants");
    std::set<std::string> columns;
    {
      SQLite::Statement q(db, "PRAGMA table_info(tenants)");
      while (q.executeStep()) columns.insert(q.getColumn(1).getText());
    }
    std::vector<std::string> identity_columns;
    for (const char* name : {"tenant_code", "name"})
      if (columns.count(name)) identity_columns.emplace_back(name);
    if (!identity_columns.empty()) {
      std::string sql = "SELECT ";
      for (std::size_t i = 0; i < identity_columns.size(); ++i)
        sql += (i ? ",\"" : "\"") + identity_columns[i] + "\"";
      sql += " FROM tenants ORDER BY id";
      SQLite::Statement q(db, sql);
      Json& identities = s["identities"];
      if (!identities.is_array()) identities = Json::array();
      while (q.executeStep()) {
        Json entry = Json::object();
        for (std::size_t i = 0; i < identity_columns.size(); ++i)
          entry[identity_columns[i]] = identity_text(q.getColumn(static_cast<int>(i)));
        identities.push_back(std::move(entry));
      }
    }
  }

  if (tables.count("tenant_data")) {
    try {
      SQLite::Statement q(db, "SELECT COALESCE(SUM(length(data_json)),0) FROM tenant_data");
      s["tenantDataBytes"] = q.executeStep() ? q.getColumn(0).getInt64() : 0;
    } catch (const SQLite::Exception&) {
      // A table of another shape: its size simply counts as nothing.
    }
  }

  std::int64_t operational = 0;
  for (std::string_view table : COUNT_TABLES) {
    if (!tables.count(std::string(table))) continue;
    std::int64_t n = 0;
    try {
      n = count_rows(db, table);
    } catch (const SQLite::Exception&) {
      n = 0;
    }
    s["counts"][std::string(table)] = n;
    if (table != "company_profiles" && table != "tenant_settings") operational += n;
    s["operationalRows"] = operational;
  }
}

// The verdict drawn from the contents.
void meaningful(Json& s) {
  const std::int64_t tenants = detail::count_member(s, "tenants");
  const std::int64_t operational = detail::count_member(s, "operationalRows");
  const std::int64_t profiles = detail::count_member(s["counts"], "company_profiles");
  s["meaningful"] =
      tenants > 0 && (operational > 0 || detail::count_member(s, "tenantDataBytes") > 4096 || profiles > 0);
}

// One part of the summary, written into a record of its own so that parts can run side by side.
struct Part {
  using Step = void (*)(SQLite::Database&, Json&);
  explicit Part(Step step) : run(step) {}

  Step run;
  Json found = Json::object();
  std::exception_ptr error;
  bool done = false;

  void run_on(SQLite::Database& db) {
    try {
      run(db, found);
    } catch (...) {
      error = std::current_exception();
    }
    done = true;
  }
};

// The two checks and the contents are each one whole pass over a large file: they run at the same
// time, each on a read-only connection of its own, and their members are then taken over in the
// order one connection would have run them, up to the first part that failed with what it had
// reached. A part whose own connection cannot be had runs on db in its turn.
void fill(SQLite::Database& db, const fs::path& path, Json& s, bool run_checks) {
  std::vector<Part> parts;
  if (run_checks) {
    parts.emplace_back(quick_check);
    parts.emplace_back(foreign_key_check);
  }
  parts.emplace_back(contents);
  {
    work::Group group;
    for (std::size_t i = 1; i < parts.size(); ++i)
      group.run([&part = parts[i], &path] {
        std::optional<SQLite::Database> own;
        try {
          own.emplace(detail::connect_ro(path));
        } catch (const std::exception&) {
          return;
        }
        part.run_on(*own);
      });
    parts[0].run_on(db);
    group.wait();
  }
  for (Part& part : parts) {
    if (!part.done) part.run_on(db);
    for (auto& [name, value] : part.found.items()) s[name] = std::move(value);
    if (part.error) std::rethrow_exception(part.error);
  }
  meaningful(s);
}

Json summarize(const fs::path& path, bool run_checks) {
  Json s = Json::object();
  s["path"] = path.string();
  s["exists"] = regular_file_at(path);
  s["quickCheck"] = "missing";
  s["foreignKeyErrors"] = nullptr;
  s["tenants"] = 0;
  s["tenantDataBytes"] = 0;
  s["operationalRows"] = 0;
  s["counts"] = Json::object();
  s["identities"] = Json::array();
  s["meaningful"] = false;
  if (!s["exists"].get<bool>()) return s;

  try {
    SQLite::Database db = detail::connect_ro(path);
    fill(db, path, s, run_checks);
  } catch (const std::exception& e) {
    // What was reached stays; the verdict is withdrawn.
    s["quickCheck"] = "error";
    s["meaningful"] = false;
    s["error"] = std::string(e.what());
  }
  return s;
}

}  // namespace

Json summarize_database(const fs::path& path) { return summarize(path, true); }

namespace detail {

Json summarize_contents(const fs::path& path) {
  Json s = summarize(path, false);
  if (s["quickCheck"] != "error" && s["quickCheck"] != "missing") s["quickCheck"] = "not_checked";
  return s;
}

}  // namespace detail

namespace detail {

SQLite::Database connect_ro(const fs::path& path) {
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
  SQLite::Database db(resolved.string(), SQLite::OPEN_READONLY, kReadLockWaitMs);
  // Its checks read every page of the file.
  db.exec(store::kWholeFileMapPragma);
  return db;
}

std::string normalized_tenant_code(std::string_view code) { return text::upper(text::trim(code)); }

std::vector<std::string> identity_map(const Json& summary) {
  std::vector<std::string> codes;
  std::set<std::string> seen;
  const Json* identities = value::member(summary, "identities");
  if (!identities || !identities->is_array()) return codes;
  for (const Json& entry : *identities) {
    std::string normalized = normalized_tenant_code(value::text_form(value::member(entry, "tenant_code")));
    if (!normalized.empty() && seen.insert(normalized).second) codes.push_back(std::move(normalized));
  }
  return codes;
}

bool identities_exact_match(const Json& a, const Json& b) {
  const std::vector<std::string> left = identity_map(a);
  if (left.empty()) return false;
  const std::vector<std::string> right = identity_map(b);
  return std::set<std::string>(left.begin(), left.end()) == std::set<std::string>(right.begin(), right.end());
}

std::int64_t count_member(const Json& summary, std::string_view name) {
  return value::whole_number(value::member(summary, name)).value_or(0);
}

bool quick_check_ok(const Json& summary) {
  const Json* q = value::member(summary, "quickCheck");
  return q && q->is_string() && q->get_ref<const std::string&>() == "ok";
}

bool is_sound(const Json& summary) {
  const Json* fk = value::member(summary, "foreignKeyErrors");
  return quick_check_ok(summary) && (!fk || fk->is_null() || value::whole_number(fk) == 0);
}

}  // namespace detail

}  // namespace tavek::recovery
