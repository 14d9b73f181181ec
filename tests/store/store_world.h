/*
 * Gives a test its own directory and installs a configuration loaded against it before the test
 * body runs. Teardown closes the keepalive connection and puts back the migration hooks saved at
 * setup, so hooks registered by one test do not reach the next.
 */
#pragma once
// A temporary program folder with its configuration installed, for the store's tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "server/config.h"
#include "server/store/db.h"
#include "server/store/migrations.h"

namespace tavek::store::testing {

class StoreWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    server::install_config(server::ServerConfig::load({}, dir_.path()));
    saved_hooks_ = migration_hooks();
  }
  void TearDown() override {
    // Members are destroyed after TearDown, so the connection closes while the folder still
    // exists.
    close_keepalive_connection();
    migration_hooks() = saved_hooks_;
  }

  const server::ServerConfig& cfg() const { return server::config(); }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  // Column names of a table in their stored order.
  static std::vector<std::string> columns(Connection& c, const std::string& table) {
    std::vector<std::string> names;
    for (const Row& r : c.query("PRAGMA table_info(" + table + ")"))
      names.push_back(r.at("name").get<std::string>());
    return names;
  }

  static void add_tenant(Connection& c, std::int64_t id, const std::string& code) {
    c.execute("INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(?,?,?,?)",
              Json::array({id, code, "مؤسسة " + code, "2025-01-01T10:00:00"}));
  }

  files::TempDir dir_{"tavek-store-"};
  MigrationHooks saved_hooks_;
};

}  // namespace tavek::store::testing
