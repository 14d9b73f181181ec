#pragma once
// Databases for the recovery tests: hand-made tables or the real schema, in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "platform/process.h"
#include "server/store/db.h"
#include "server/store/schema.h"
#include "tests/support/test_support.h"

namespace tavek::recovery::testing {

namespace fs = std::filesystem;

// Runs statements on a database, creating it.
inline void run_sql(const fs::path& db, const std::string& script) {
  store::Connection c(db);
  c.executescript(script);
}

inline void real_schema(const fs::path& db) {
  store::Connection c(db);
  store::create_schema(c);
}

// Tenants of the real schema, ids from 1 in the order given.
inline void add_tenants(const fs::path& db, const std::vector<std::string>& codes) {
  store::Connection c(db);
  std::int64_t id = c.query_one("SELECT COALESCE(MAX(id),0) AS n FROM tenants")->at("n").get<std::int64_t>();
  for (const auto& code : codes) {
    c.execute("INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(?,?,?,?)",
              Json::array({++id, code, "مؤسسة " + code, "2026-01-01T10:00:00"}));
  }
  c.commit();
}

// A sound database of the real schema holding these tenants and nothing of their work.
inline void tenant_shell(const fs::path& db, const std::vector<std::string>& codes) {
  real_schema(db);
  add_tenants(db, codes);
}

// One client row per tenant (operational rows).
inline void add_clients(const fs::path& db) {
  run_sql(db, "INSERT INTO clients(tenant_id,item_id,payload_json) SELECT id,'c1','{}' FROM tenants");
}

// tenant_data of the first tenant with a document of exactly n characters.
inline void set_tenant_data(const fs::path& db, std::size_t n) {
  store::Connection c(db);
  c.execute("INSERT OR REPLACE INTO tenant_data(tenant_id,data_json,updated_at) VALUES(1,?,'')",
            Json::array({std::string(n, 'x')}));
  c.commit();
}

// A row that breaks a foreign key (clients of a tenant that does not exist).
inline void add_foreign_key_error(const fs::path& db) {
  run_sql(db,
          "PRAGMA foreign_keys=OFF;"
          "INSERT INTO clients(tenant_id,item_id,payload_json) VALUES(999,'orphan','{}')");
}

// Damage that quick_check reports while everything stays readable: a NULL stored in a column that
// the schema then declares NOT NULL.
inline void add_not_null_damage(const fs::path& db) {
  run_sql(db, "CREATE TABLE damaged(a); INSERT INTO damaged VALUES(NULL)");
  run_sql(db,
          "PRAGMA writable_schema=ON;"
          "UPDATE sqlite_master SET sql='CREATE TABLE damaged(a NOT NULL)' WHERE name='damaged';"
          "PRAGMA writable_schema=OFF");
}

inline std::string bytes(const fs::path& p) { return files::read(p).value_or("<missing>"); }

// Names under a folder (recursive), sorted.
inline std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

inline std::vector<std::string> tenant_codes(const fs::path& db) {
  store::Connection c(db);
  std::vector<std::string> codes;
  for (const auto& r : c.query("SELECT tenant_code FROM tenants ORDER BY id"))
    codes.push_back(r.at("tenant_code").get<std::string>());
  return codes;
}

// hold_db with the database open (or locked) until the returned child is killed.
inline platform::Child hold(const char* mode, const fs::path& db, const fs::path& ready) {
  platform::ChildOptions o;
  o.argv = {tavek::testing::fake_path("hold_db").string(), mode, db.string(), ready.string()};
  platform::Child child = platform::Child::start(o);
  for (int i = 0; i < 2000 && !fs::exists(ready); ++i) {
    if (child.poll()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!fs::exists(ready)) throw std::runtime_error("hold_db did not get hold of the database");
  return child;
}

}  // namespace tavek::recovery::testing
