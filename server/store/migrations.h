#pragma once
// Schema creation and the start-up migrations. init_db runs once at every start, before requests
// are served; on a database that is already current it changes nothing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "server/store/db.h"

namespace tavek::store {

// This release never opens the authority's live network: init_db turns every production profile's
// network off, and the production steps and the diagnostics hold to it.
inline constexpr bool ZATCA_LIVE_NETWORK_ALLOWED = false;

// Migrations owned by other subsystems, wired in by them before init_db runs. Every member has a
// harmless default, so the store can start on its own: the data migrations report no change, the
// legacy mobile-access file reads as disabled, and without a sandbox workspace the plaintext key
// files are left where they are. Local secret protection has no default: unset, a plaintext key
// counts as one that could not be protected and is kept.
struct MigrationHooks {
  // Converts data documents stored in the old single-table form; writes its own audit rows.
  std::function<void(Connection&)> migrate_legacy_tenant_data = [](Connection&) {};
  // Whether the legacy mobile-access file says enabled; never throws.
  std::function<bool()> legacy_mobile_access_enabled = [] { return false; };
  // Number of access codes converted to hashed secrets (caller's transaction, no commit).
  std::function<std::int64_t(Connection&)> migrate_secret_storage = [](Connection&) -> std::int64_t {
    return 0;
  };
  // Number of server backups that received their missing hash or signature.
  std::function<std::int64_t(Connection&)> migrate_backup_integrity = [](Connection&) -> std::int64_t {
    return 0;
  };
  // (contracts signed, customer receipts signed).
  std::function<std::pair<std::int64_t, std::int64_t>(Connection&)> migrate_customer_document_integrity =
      [](Connection&) {
        return std::pair<std::int64_t, std::int64_t>{0, 0};
      };
  // The protected stored form of a secret text; throws when it cannot protect it.
  std::function<std::string(const std::string&)> protect_local_secret;
  // The tenant's sandbox work folder, created when missing; a failure propagates.
  std::function<std::filesystem::path(std::int64_t)> zatca_workspace;
};

MigrationHooks& migration_hooks();

// Creates the schema, brings older databases up to it and runs the start-up migrations on one
// connection from conn(). Failures other than an unreadable or unprotectable sandbox key propagate,
// with the open transaction rolled back.
void init_db();

}  // namespace tavek::store
