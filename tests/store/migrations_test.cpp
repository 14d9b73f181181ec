#include "server/store/migrations.h"

#include <SQLiteCpp/Exception.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

#include "base/clock.h"
#include "base/files.h"
#include "server/dates.h"
#include "server/store/open_connection.h"
#include "server/store/schema.h"
#include "store_world.h"

namespace tavek::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreWorld;

constexpr double kStart = 1738333530;  // any fixed instant; texts are compared through now_iso
const char* const kEcKey = "-----BEGIN EC PRIVATE KEY-----\nMHcCAQEEIKEY\n-----END EC PRIVATE KEY-----\n";
const char* const kPkcs8Key = "-----BEGIN PRIVATE KEY-----\nMIGHAgEAKEY\n-----END PRIVATE KEY-----\n";

// Stand-in for local secret protection: recognisable, and never the plaintext.
std::string sealed(const std::string& text) { return "DPAPI:" + std::to_string(text.size()); }

class MigrationsTest : public StoreWorld {
 protected:
  void SetUp() override {
    StoreWorld::SetUp();
    init_db();  // schema in place for the fixtures
    auto& h = migration_hooks();
    h.zatca_workspace = [this](std::int64_t id) {
      const fs::path p = path("sandbox") / ("tenant_" + std::to_string(id));
      fs::create_directories(p);
      return p;
    };
    h.protect_local_secret = sealed;
  }

  fs::path key_file(std::int64_t id) {
    return path("sandbox") / ("tenant_" + std::to_string(id)) / "private-key.pem";
  }
  void write_key_file(std::int64_t id, const std::string& text) {
    fs::create_directories(key_file(id).parent_path());
    files::write_in_place(key_file(id), text);
  }
  std::string error_log() { return files::read(cfg().ERROR_LOG).value_or(""); }

  clock::FixedClock clock_{kStart};
};

TEST_F(MigrationsTest, EInvoicingRowsAreReturnedToTheirSafeState) {
  {
    Connection c = conn();
    for (int id = 1; id <= 5; ++id) add_tenant(c, id, "T" + std::to_string(id));
    const char* profile =
        "INSERT INTO zatca_production_profiles(tenant_id,network_enabled,activation_state) VALUES(?,?,?)";
    c.execute(profile, Json::array({1, 1, "prepared_local"}));
    c.execute(profile, Json::array({2, 0, "activation_candidate"}));
    c.execute(profile, Json::array({3, 7, ""}));
    c.execute(profile, Json::array({4, 0, "live"}));
    c.execute("INSERT INTO zatca_invoice_chain(tenant_id,previous_invoice_hash) VALUES(1,'')");
    c.execute("INSERT INTO zatca_invoice_chain(tenant_id,previous_invoice_hash) VALUES(2,'abc=')");
    c.commit();
  }
  init_db();
  Connection c = conn();
  const auto rows =
      c.query("SELECT network_enabled, activation_state FROM zatca_production_profiles ORDER BY tenant_id");
  ASSERT_EQ(rows.size(), 4u);
  const char* states[] = {"prepared_local", "activation_candidate", "hard_locked", "hard_locked"};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].at("network_enabled"), 0);
    EXPECT_EQ(rows[i].at("activation_state"), states[i]);
  }
  const auto chains = c.query("SELECT previous_invoice_hash FROM zatca_invoice_chain ORDER BY tenant_id");
  EXPECT_EQ(chains[0].at("previous_invoice_hash"), store::ZATCA_INITIAL_PIH);
  EXPECT_EQ(chains[1].at("previous_invoice_hash"), "abc=");
}

TEST_F(MigrationsTest, PlaintextSandboxKeysMoveIntoProtectedStorage) {
  struct Case {
    const char* name;
    const char* stored;  // private_key_protected before the start
    std::string file;    // "" = no file
    bool protector_fails;
    std::string stored_after;
    bool file_kept;
  };
  const std::string not_utf8 = "\xff\xfe BEGIN EC PRIVATE KEY";
  const Case cases[] = {
      {"ec key", "", kEcKey, false, sealed(kEcKey), false},
      {"pkcs8 key", "", kPkcs8Key, false, sealed(kPkcs8Key), false},
      {"already protected, leftover file", "DPAPI:old", kEcKey, false, "DPAPI:old", false},
      {"file without a key", "", "just notes", false, "", false},
      {"no file", "", "", false, "", false},
      {"protection fails", "", kEcKey, true, "", true},
      {"unreadable text", "", not_utf8, false, "", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::int64_t id = &k - cases + 1;
    Connection c = conn();
    add_tenant(c, id, "K" + std::to_string(id));
    c.execute(
        "INSERT INTO zatca_security_profiles(tenant_id,private_key_protected,updated_at) "
        "VALUES(?,?,'before')",
        Json::array({id, k.stored}));
    c.commit();
    if (!k.file.empty()) write_key_file(id, k.file);
    if (k.protector_fails) {
      migration_hooks().protect_local_secret = [](const std::string&) -> std::string {
        throw std::runtime_error("no protection here");
      };
    }
    const std::string log_before = error_log();
    init_db();
    migration_hooks().protect_local_secret = sealed;

    const Row row = *c.query_one(
        "SELECT private_key_protected, updated_at FROM zatca_security_profiles WHERE tenant_id=?",
        Json::array({id}));
    EXPECT_EQ(row.at("private_key_protected"), k.stored_after);
    const bool converted = std::string(k.stored).empty() && !k.stored_after.empty();
    EXPECT_EQ(row.at("updated_at"), converted ? server::now_iso() : "before");
    EXPECT_EQ(fs::exists(key_file(id)), k.file_kept);
    EXPECT_TRUE(fs::is_directory(key_file(id).parent_path()));
    const std::string new_lines = error_log().substr(log_before.size());
    if (k.file_kept) {
      EXPECT_EQ(fs::status(key_file(id)).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      EXPECT_NE(new_lines.find("tenant " + std::to_string(id) + " "), std::string::npos) << new_lines;
      EXPECT_EQ(new_lines.find("BEGIN"), std::string::npos) << new_lines;  // no key material
      EXPECT_EQ(std::count(new_lines.begin(), new_lines.end(), '\n'), 1);
    } else {
      EXPECT_EQ(new_lines, "");
    }
  }
}

TEST_F(MigrationsTest, KeyFileOutlivesAFailedStart) {
  {
    Connection c = conn();
    add_tenant(c, 1, "T1");
    c.execute("INSERT INTO zatca_security_profiles(tenant_id) VALUES(1)");
    c.execute("INSERT INTO zatca_invoice_chain(tenant_id) VALUES(1)");
    c.commit();
    // Makes the step after the key migration fail, before anything is committed.
    c.executescript(
        "CREATE TRIGGER fail_chain BEFORE UPDATE ON zatca_invoice_chain BEGIN SELECT RAISE(ABORT,'disk "
        "trouble'); "
        "END;");
  }
  write_key_file(1, kEcKey);
  EXPECT_THROW(init_db(), SQLite::Exception);
  Connection c = conn();
  EXPECT_EQ(
      c.query_one("SELECT private_key_protected FROM zatca_security_profiles")->at("private_key_protected"),
      "");
  ASSERT_TRUE(fs::exists(key_file(1)));
  EXPECT_EQ(files::read(key_file(1)), kEcKey);

  c.executescript("DROP TRIGGER fail_chain;");
  init_db();
  EXPECT_EQ(
      c.query_one("SELECT private_key_protected FROM zatca_security_profiles")->at("private_key_protected"),
      sealed(kEcKey));
  EXPECT_FALSE(fs::exists(key_file(1)));
}

TEST_F(MigrationsTest, LegacyMobileAccessIsCarriedOverOnlyIntoAnEmptySettingsTable) {
  {
    Connection c = conn();
    add_tenant(c, 1, "T1");
    add_tenant(c, 2, "T2");
    c.commit();
  }
  bool legacy = false;
  migration_hooks().legacy_mobile_access_enabled = [&legacy] { return legacy; };
  init_db();
  Connection c = conn();
  EXPECT_FALSE(c.query_one("SELECT 1 FROM tenant_settings"));

  legacy = true;
  init_db();
  auto rows =
      c.query("SELECT tenant_id, mobile_access_enabled, updated_at FROM tenant_settings ORDER BY tenant_id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1],
            (Json{{"tenant_id", 2}, {"mobile_access_enabled", 1}, {"updated_at", server::now_iso()}}));

  c.execute("DELETE FROM tenant_settings WHERE tenant_id=2");
  c.execute("UPDATE tenant_settings SET mobile_access_enabled=0");
  c.commit();
  init_db();
  rows = c.query("SELECT tenant_id, mobile_access_enabled FROM tenant_settings");
  EXPECT_EQ(rows, (std::vector<Row>{Json{{"tenant_id", 1}, {"mobile_access_enabled", 0}}}));
}

TEST_F(MigrationsTest, DataMigrationsRunInOrderAndLeaveOneAuditRowPerChange) {
  std::vector<std::string> calls;
  auto& h = migration_hooks();
  h.migrate_legacy_tenant_data = [&](Connection& c) {
    calls.push_back("legacy");
    EXPECT_EQ(c.query_one("PRAGMA journal_mode")->begin().value(), "wal");
  };
  h.legacy_mobile_access_enabled = [&] {
    calls.push_back("mobile");
    return false;
  };
  h.migrate_secret_storage = [&](Connection&) -> std::int64_t {
    calls.push_back("secrets");
    return 3;
  };
  h.migrate_backup_integrity = [&](Connection&) -> std::int64_t {
    calls.push_back("backups");
    return 2;
  };
  h.migrate_customer_document_integrity = [&](Connection&) {
    calls.push_back("documents");
    return std::pair<std::int64_t, std::int64_t>{0, 4};
  };
  init_db();
  EXPECT_EQ(calls, (std::vector<std::string>{"legacy", "mobile", "secrets", "backups", "documents"}));
  Connection c = conn();
  const auto rows = c.query("SELECT at, tenant_id, actor, action, detail FROM audit ORDER BY id");
  const std::string at = server::now_iso();
  EXPECT_EQ(rows, (std::vector<Row>{
                      Json{{"at", at},
                           {"tenant_id", nullptr},
                           {"actor", "system"},
                           {"action", "customer_document_integrity_migration"},
                           {"detail", "تم توقيع سلامة 0 عقد عميل و4 إيصال قبض عميل"}},
                      Json{{"at", at},
                           {"tenant_id", nullptr},
                           {"actor", "system"},
                           {"action", "security_migration"},
                           {"detail", "تم تشفير 3 رمز دخول قديم باستخدام PBKDF2"}},
                      Json{{"at", at},
                           {"tenant_id", nullptr},
                           {"actor", "system"},
                           {"action", "backup_signing"},
                           {"detail", "تم توقيع 2 نسخة احتياطية مركزية للتحقق من سلامتها"}},
                  }));

  h = saved_hooks_;  // nothing left to convert
  init_db();
  EXPECT_EQ(c.query_one("SELECT count(*) AS n FROM audit")->at("n"), 3);
}

TEST_F(MigrationsTest, FailedDataMigrationLeavesTheDataAsItWas) {
  {
    Connection c = conn();
    add_tenant(c, 1, "T1");
    c.execute("INSERT INTO zatca_production_profiles(tenant_id,network_enabled) VALUES(1,1)");
    c.commit();
  }
  auto& h = migration_hooks();
  h.migrate_legacy_tenant_data = [](Connection& c) { c.execute("UPDATE tenants SET name='converted'"); };
  h.migrate_secret_storage = [](Connection&) -> std::int64_t { return 1; };
  h.migrate_backup_integrity = [](Connection&) -> std::int64_t {
    throw std::runtime_error("signing failed");
  };
  EXPECT_THROW(init_db(), std::runtime_error);
  Connection c = conn();
  EXPECT_EQ(c.query_one("SELECT name FROM tenants")->at("name"), "مؤسسة T1");
  EXPECT_EQ(c.query_one("SELECT count(*) AS n FROM audit")->at("n"), 0);
  // The safe-state fixes were committed before the data migrations began.
  EXPECT_EQ(c.query_one("SELECT network_enabled FROM zatca_production_profiles")->at("network_enabled"), 0);
}

}  // namespace
}  // namespace tavek::store
