#pragma once
// A temporary database with the whole schema and one tenant, for the tests of backups and
// migrations.
#include <cstdint>
#include <string>

#include "server/config.h"
#include "server/store/db.h"
#include "server/store/schema.h"
#include "tests/security/security_world.h"

namespace tavek::store::testing {

class SecurityStoreWorld : public security::testing::SecurityWorld {
 protected:
  void SetUp() override {
    security::testing::SecurityWorld::SetUp();
    db_.emplace(server::config().DB_PATH);
    create_schema(*db_);
  }
  void TearDown() override {
    db_.reset();
    security::testing::SecurityWorld::TearDown();
  }

  std::int64_t add_tenant(const std::string& code, const Json& access_code) {
    db().execute("INSERT INTO tenants(tenant_code,name,created_at,access_code) VALUES(?,?,?,?)",
                 Json::array({code, "مؤسسة " + code, "2026-01-01T08:00:00", access_code}));
    return db().last_insert_rowid();
  }

  Connection& db() { return *db_; }

  std::optional<Connection> db_;
};

}  // namespace tavek::store::testing
