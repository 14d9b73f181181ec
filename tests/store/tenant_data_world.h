#pragma once
// A temporary program folder with the whole schema, two tenants and a known install key, for the
// tests of the data document, its customer documents and receipts.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/files.h"
#include "server/config.h"
#include "server/security/install_key.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/schema.h"

namespace tavek::store::testing {

inline constexpr const char* kTestPassphrase = "tenant-data-test-key";

class TenantDataWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    install_key(kTestPassphrase);
    saved_hooks_ = migration_hooks();
    db_.emplace(server::config().DB_PATH);
    create_schema(*db_);
    add_tenant(1, "TV-000001", "مؤسسة الأولى", "0500000001");
    add_tenant(2, "TV-000002", "مؤسسة الثانية", "");
    db_->commit();
  }
  void TearDown() override {
    db_.reset();
    close_keepalive_connection();
    migration_hooks() = saved_hooks_;
    security::reset_security_key_cache();
  }

  // Installs the program folder's configuration with the install key derived from passphrase.
  void install_key(const std::string& passphrase) {
    server::install_config(server::ServerConfig::load({{"TAVEK_SECURITY_KEY", passphrase}}, dir_.path()));
    security::reset_security_key_cache();
  }

  void add_tenant(std::int64_t id, const std::string& code, const std::string& name,
                  const std::string& phone) {
    db_->execute("INSERT INTO tenants(id,tenant_code,name,phone,created_at) VALUES(?,?,?,?,?)",
                 Json::array({id, code, name, phone, "2025-01-01T10:00:00"}));
  }

  std::int64_t count(const std::string& sql, const Json& params = Json::array()) {
    return db_->query_one(sql, params)->begin()->get<std::int64_t>();
  }

  Connection& db() { return *db_; }

  files::TempDir dir_{"tavek-tenant-data-"};
  std::optional<Connection> db_;
  MigrationHooks saved_hooks_;
};

}  // namespace tavek::store::testing
