#pragma once
// A temporary program folder with its configuration, the schema from init_db, a fixed clock, the
// local-secret key folder and a 32-byte install key file, for the tests of the diagnostics and the
// safe repair.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json_text.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/security/backups.h"
#include "server/security/install_key.h"
#include "server/security/owner_key.h"
#include "server/security/secrets.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_data.h"

namespace tavek::recovery::testing {

class RepairWorld : public ::testing::Test {
 public:
  void SetUp() override {
    clock::set_fixed(1750000000);
    platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
    install([](server::ServerConfig&) {});
    write_key_file(32);
    store::init_db();
    db_.emplace(server::config().DB_PATH);
  }
  void TearDown() override {
    db_.reset();
    platform::set_local_secret_key_dir(std::nullopt);
    security::reset_security_key_cache();
    security::set_admin_key_hash("");
    clock::reset();
  }

  // Installs the folder's configuration with a cheap hash cost, changed as the test says.
  template <typename Change>
  void install(Change change, const platform::Environment& env = {}) {
    server::ServerConfig cfg = server::ServerConfig::load(env, dir_.path());
    cfg.PBKDF2_ITERATIONS = 1000;
    change(cfg);
    server::install_config(std::move(cfg));
    security::reset_security_key_cache();
  }

  void write_key_file(std::size_t size) {
    std::ofstream(server::config().SECURITY_KEY_FILE, std::ios::binary | std::ios::trunc)
        << std::string(size, 'k');
  }

  store::Connection& db() { return *db_; }

  // A tenant as the owner's creation stores it: a hashed code and the initial document, revision 1.
  std::int64_t add_tenant(const std::string& code = "TV-000001", const std::string& access_code = "") {
    const std::string stored = access_code.empty() ? security::hash_secret("246810") : access_code;
    db().execute("INSERT INTO tenants(tenant_code,name,phone,created_at,access_code) VALUES(?,?,?,?,?)",
                 Json::array({code, "مؤسسة النخبة", "0501234567", "2025-06-15T10:00:00", stored}));
    const std::int64_t id = db().last_insert_rowid();
    Json data = store::empty_data("مؤسسة النخبة", "0501234567");
    store::persist_normalized_data(db(), id, data);
    db().commit();
    return id;
  }

  Json document(std::int64_t tenant_id) { return store::load_normalized_data(db(), tenant_id).data; }

  // Replaces members of the tenant's document (lists whole, company members one by one).
  void change_document(std::int64_t tenant_id, const Json& lists, const Json& company = Json::object()) {
    Json data = document(tenant_id);
    for (const auto& [name, value] : lists.items()) data[name] = value;
    for (const auto& [name, value] : company.items()) data["company"][name] = value;
    store::persist_normalized_data(db(), tenant_id, data);
    db().commit();
  }

  // Adds a backup of the tenant and turns it into the given verdict of backup_integrity_status.
  std::int64_t add_backup(std::int64_t id, const std::string& verdict = "verified") {
    const std::int64_t backup_id =
        store::create_server_backup(db(), id, document(id), 1, "manual", "tenant").first;
    if (verdict == "corrupted")
      db().execute("UPDATE server_backups SET data_json='{}' WHERE id=?", Json::array({backup_id}));
    else if (verdict == "legacy_unsigned")
      db().execute("UPDATE server_backups SET signature='' WHERE id=?", Json::array({backup_id}));
    else if (verdict == "legacy_key")
      db().execute("UPDATE server_backups SET signature=? WHERE id=?",
                   Json::array({std::string(64, '0'), backup_id}));
    db().commit();
    return backup_id;
  }

  void sql(const std::string& statement, const Json& params = Json::array()) {
    db().execute(statement, params);
    db().commit();
  }

  // Every row of the tables the repair may write, to compare before and after.
  Json snapshot() {
    Json out = Json::object();
    for (const char* table : {"tenants", "technician_accounts", "zatca_security_profiles",
                              "zatca_production_profiles", "server_backups", "audit"}) {
      Json rows = Json::array();
      for (const store::Row& r : db().query(std::string("SELECT * FROM ") + table + " ORDER BY rowid"))
        rows.push_back(r);
      out[table] = std::move(rows);
    }
    return out;
  }

  static const Json& entry(const Json& report, const std::string& key) {
    for (const Json& e : report.at("checks"))
      if (e.at("key") == key) return e;
    static const Json none = nullptr;
    ADD_FAILURE() << "no check " << key;
    return none;
  }

  files::TempDir dir_{"tavek-recovery-"};
  std::optional<store::Connection> db_;
};

}  // namespace tavek::recovery::testing
