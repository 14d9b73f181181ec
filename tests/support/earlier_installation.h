#pragma once
// An earlier installation of the system as a later one finds it beside its program folder: the
// folder's markers, a production database written through the store, and its companion files.
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "server/config.h"
#include "server/security/install_key.h"
#include "server/security/secrets.h"
#include "server/store/db.h"
#include "server/store/schema.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_data.h"

namespace tavek::testing {

namespace fs = std::filesystem;

// What an earlier installation beside the program folder holds.
struct EarlierInstallation {
  std::string folder = "TavekPro_v1.0.5";
  std::vector<std::string> markers = {"VERSION.txt"};
  // Tenant codes; each tenant gets `clients` clients and one order per client.
  std::vector<std::string> tenants = {"TV-000001"};
  int clients = 3;
  // Signed server backups of each tenant's document, made under the folder's install key (which is
  // removed afterwards when key_file is false).
  int backups = 0;
  bool key_file = true;
  bool owner_file = true;
  bool remote_access_file = true;
};

inline const char* const kEarlierOwnerKey = "earlier-owner-key";
inline const char* const kEarlierPublicUrl = "https://tech.example.sa";

// The stored form of kEarlierOwnerKey, made once: key derivation is slow on purpose, and tests lay
// out many installations.
inline const std::string& earlier_owner_hash() {
  static const std::string hash = security::hash_secret(kEarlierOwnerKey);
  return hash;
}

// Lays out an earlier installation in <installs>/<folder>: its markers, a production database
// written through the store (tenants, their clients and orders, revisions in tenant_meta and the
// tenant_data mirror, and the asked backups), and, as asked, its install key, owner key hash (with a
// line end, as an editor leaves it) and remote-access files. Installs that folder's configuration
// while it writes; returns the folder.
inline fs::path lay_out_earlier_installation(const fs::path& installs, const EarlierInstallation& e = {}) {
  const fs::path dir = installs / e.folder;
  fs::create_directories(dir);
  for (const std::string& m : e.markers) files::atomic_write(dir / m, "");
  platform::Environment env = {{"TAVEK_PBKDF2_ITERATIONS", "120000"}};
  server::install_config(server::ServerConfig::load(env, dir));
  security::reset_security_key_cache();
  if (e.key_file || e.backups > 0) security::security_key();
  {
    store::Connection c(dir / "tavek_v09.db");
    store::create_schema(c);
    std::int64_t id = 0;
    for (const std::string& code : e.tenants) {
      c.execute("INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(?,?,?,?)",
                Json::array({++id, code, "مؤسسة " + code, "2026-01-01T10:00:00"}));
      Json data = store::empty_data("مؤسسة " + code);
      for (int i = 0; i < e.clients; ++i) {
        const std::string n = std::to_string(i + 1);
        data["clients"].push_back({{"id", "c" + n}, {"name", "عميل " + n}, {"phone", "050000000" + n}});
        data["orders"].push_back({{"id", "o" + n}, {"clientId", "c" + n}, {"status", "open"}});
      }
      store::persist_normalized_data(c, id, data);
      for (int b = 0; b < e.backups; ++b) store::create_server_backup(c, id, data, b + 1, "manual", "tenant");
    }
    c.commit();
  }
  if (!e.key_file) fs::remove(dir / ".tavek_security_key");
  if (e.owner_file) files::atomic_write(dir / ".tavek_owner_auth", earlier_owner_hash() + "\n");
  if (e.remote_access_file) {
    files::atomic_write(
        dir / ".tavek_remote_access.json",
        json::indented({{"publicUrl", kEarlierPublicUrl}, {"updatedAt", "2026-01-01T10:00:00"}}));
  }
  security::reset_security_key_cache();
  return dir;
}

}  // namespace tavek::testing
