#pragma once
// A temporary database with the whole schema and one tenant, for the tests of backups and
// migrations.
#include <cstdint>
#include <string>

#include "security_fixture.h"
#include "server/store/db.h"
#include "server/store/schema.h"

namespace tavek::security::testing {

class StoreTest : public SecurityTest {
 protected:
  void SetUp() override {
    SecurityTest::SetUp();
    db_.emplace(server::config().DB_PATH);
    store::create_schema(*db_);
  }
  void TearDown() override {
    db_.reset();
    SecurityTest::TearDown();
  }

  std::int64_t add_tenant(const std::string& code, const Json& access_code) {
    db().execute("INSERT INTO tenants(tenant_code,name,created_at,access_code) VALUES(?,?,?,?)",
                 Json::array({code, "مؤسسة " + code, "2026-01-01T08:00:00", access_code}));
    return db().last_insert_rowid();
  }

  store::Connection& db() { return *db_; }

  std::optional<store::Connection> db_;
};

}  // namespace tavek::security::testing
