/*
 * Runs the two data migrations on a temporary database: one replaces plain access codes with
 * hashes, the other signs backups that have no signature yet. Each returns the number of rows it
 * changed, and a second run must return 0, since both run again at every start. The first tests
 * call them directly; the last registers them as hooks, lets init_db run them and reads the counts
 * back from the audit table.
 */
#include "server/store/security_migrations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/security/backups.h"
#include "server/security/secrets.h"
#include "server/store/migrations.h"
#include "tests/store/security_store_world.h"

namespace tavek::store {
namespace {

// Starts with one tenant whose access code is empty. It must never be counted, so it serves as a
// silent check in each test.
class SecurityMigrationsTest : public testing::SecurityStoreWorld {
 protected:
  void SetUp() override {
    SecurityStoreWorld::SetUp();
    tenant_ = add_tenant("TV-000001", "");
  }
  void add_account(const std::string& tech_id, const std::string& code) {
    db().execute(
        "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) VALUES(?,?,?,1,?)",
        Json::array({tenant_, tech_id, code, "2025-01-01T00:00:00"}));
  }
  // Returns the first column of the first row. The result is dereferenced unchecked, so the row
  // must exist.
  Json cell(const std::string& sql, const Json& params) {
    return db().query_one(sql, params)->begin().value();
  }
  std::string tenant_code(std::int64_t id) {
    return cell("SELECT access_code FROM tenants WHERE id=?", Json::array({id}));
  }
  store::Row account(const std::string& tech_id) {
    return *db().query_one("SELECT * FROM technician_accounts WHERE tech_id=?", Json::array({tech_id}));
  }
  // Stores the hash and signature exactly as given, which lets a test make rows whose parts
  // contradict each other.
  std::int64_t add_backup(const std::string& data_json, const std::string& sha,
                          const std::string& signature) {
    db().execute(
        "INSERT INTO server_backups(tenant_id,created_at,revision,data_json,sha256,signature) "
        "VALUES(?,?,?,?,?,?)",
        Json::array({tenant_, "2025-06-01T10:00:00", 4, data_json, sha, signature}));
    return db().last_insert_rowid();
  }
  store::Row backup(std::int64_t id) {
    return *db().query_one("SELECT * FROM server_backups WHERE id=?", Json::array({id}));
  }

  // Holds the time still, so that a stamp written by a migration equals a later now_iso().
  clock::FixedClock clock_{1767254400.0};
  std::int64_t tenant_ = 0;
};

TEST_F(SecurityMigrationsTest, PlainAccessCodesAreHashedOnce) {
  const std::int64_t plain = add_tenant("TV-000002", "482913");
  const std::int64_t arabic = add_tenant("TV-000003", "٤٨٢٩");
  const std::string hashed = security::hash_secret("1111");
  const std::int64_t already = add_tenant("TV-000004", hashed);
  add_account("t1", "7777");
  add_account("t2", "");
  add_account("t3", hashed);

  // The three are 482913, the code in Arabic digits and 7777. Empty codes and values already
  // hashed are passed over.
  EXPECT_EQ(migrate_secret_storage(db()), 3);
  EXPECT_TRUE(security::verify_secret("482913", tenant_code(plain)));
  EXPECT_TRUE(security::is_hashed_secret(tenant_code(arabic)));
  EXPECT_FALSE(security::verify_secret("٤٨٢٩", tenant_code(arabic)));  // hashed as stored, typed values fold
  EXPECT_EQ(tenant_code(already), hashed);
  EXPECT_EQ(tenant_code(tenant_), "");

  EXPECT_TRUE(security::verify_secret("7777", account("t1")["access_code"]));
  // The stamp moves only for the account that was changed; t2 and t3 keep theirs.
  EXPECT_EQ(account("t1")["updated_at"], server::now_iso());
  EXPECT_EQ(account("t2")["access_code"], "");
  EXPECT_EQ(account("t2")["updated_at"], "2025-01-01T00:00:00");
  EXPECT_EQ(account("t3")["access_code"], hashed);
  EXPECT_EQ(account("t3")["updated_at"], "2025-01-01T00:00:00");

  // Hashing a hash again would lock its owner out, so the second run must find nothing.
  EXPECT_EQ(migrate_secret_storage(db()), 0);
}

TEST_F(SecurityMigrationsTest, BackupsAreCompletedOnlyWhenTheirDataIsVouchedFor) {
  const std::string data = R"({"a":"ب"})";
  const std::string sha = security::backup_sha256(data);
  const std::string other_sha = security::backup_sha256("{}");
  const std::int64_t bare = add_backup(data, "", "");
  const std::int64_t hash_only = add_backup(data, sha, "");
  const std::int64_t wrong_hash = add_backup(data, other_sha, "");
  const std::int64_t signature_only = add_backup(data, "", std::string(64, 'a'));
  const std::int64_t foreign = add_backup(data, sha, std::string(64, 'b'));
  const std::int64_t altered = add_backup(data, other_sha, std::string(64, 'c'));
  // Copies of the four rows that must stay untouched, in the order in which they are compared
  // below.
  std::vector<store::Row> before;
  for (std::int64_t id : {wrong_hash, signature_only, foreign, altered}) before.push_back(backup(id));

  // Signed are bare, which had neither value, and hash_only, whose hash fits its data. Signing
  // wrong_hash would vouch for data that its own hash contradicts.
  EXPECT_EQ(migrate_backup_integrity(db()), 2);
  EXPECT_EQ(security::backup_integrity_status(backup(bare)), "verified");
  EXPECT_EQ(backup(bare)["sha256"], sha);
  EXPECT_EQ(security::backup_integrity_status(backup(hash_only)), "verified");
  // With the hash or signature missing, the verdict is legacy_unsigned. With both present, a wrong
  // hash gives corrupted, and a right hash with a signature that doesn't fit gives legacy_key.
  EXPECT_EQ(security::backup_integrity_status(backup(wrong_hash)), "legacy_unsigned");
  EXPECT_EQ(security::backup_integrity_status(backup(signature_only)), "legacy_unsigned");
  EXPECT_EQ(security::backup_integrity_status(backup(foreign)), "legacy_key");
  EXPECT_EQ(security::backup_integrity_status(backup(altered)), "corrupted");
  std::size_t i = 0;
  for (std::int64_t id : {wrong_hash, signature_only, foreign, altered}) EXPECT_EQ(backup(id), before[i++]);

  EXPECT_EQ(migrate_backup_integrity(db()), 0);
}

TEST_F(SecurityMigrationsTest, EmptyDatabaseChangesNothing) {
  EXPECT_EQ(migrate_secret_storage(db()), 0);
  EXPECT_EQ(migrate_backup_integrity(db()), 0);
}

// Through the schema routine: the counts become audit rows, and only when something changed.
class StartupMigrationsTest : public SecurityMigrationsTest {
 protected:
  void SetUp() override {
    SecurityMigrationsTest::SetUp();
    db().commit();  // init_db writes on a connection of its own
    // migration_hooks() returns a reference to shared state. The copy must be taken before
    // registering, so that TearDown can put it back and later tests run without these hooks.
    saved_ = store::migration_hooks();
    register_security_migrations();
  }
  void TearDown() override {
    store::migration_hooks() = saved_;
    SecurityMigrationsTest::TearDown();
  }
  std::vector<std::string> audit_details() {
    std::vector<std::string> out;
    // A connection of its own sees only what init_db has committed.
    store::Connection c(server::config().DB_PATH);
    for (const store::Row& r : c.query("SELECT actor,action,detail,tenant_id FROM audit WHERE action IN "
                                       "('security_migration','backup_signing') ORDER BY id")) {
      EXPECT_EQ(r["actor"], "system");
      EXPECT_TRUE(r["tenant_id"].is_null());
      out.push_back(r["action"].get<std::string>() + ": " + r["detail"].get<std::string>());
    }
    return out;
  }

  store::MigrationHooks saved_;
};

TEST_F(StartupMigrationsTest, CountsAreAuditedOnceAndOnlyWhenAboveZero) {
  // The only tenant has an empty code and there are no backups, so both counts are 0 and nothing
  // is logged.
  store::init_db();
  EXPECT_TRUE(audit_details().empty());

  add_tenant("TV-000002", "1");
  add_tenant("TV-000003", "2");
  add_account("t1", "3");
  add_backup("{}", "", "");
  db().commit();
  store::init_db();
  // Two tenants and one account make 3 codes, plus 1 backup. The codes are logged first.
  EXPECT_EQ(audit_details(), (std::vector<std::string>{
                                 "security_migration: تم تشفير 3 رمز دخول قديم باستخدام PBKDF2",
                                 "backup_signing: تم توقيع 1 نسخة احتياطية مركزية للتحقق من سلامتها",
                             }));
  store::init_db();
  EXPECT_EQ(audit_details().size(), 2u);
}

}  // namespace
}  // namespace tavek::store
