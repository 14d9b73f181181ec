#pragma once
// Start-up migrations that bring secrets and backups written by earlier versions to their current,
// protected forms. Both write through the caller's connection and transaction, commit nothing, write
// no audit row and catch nothing; on a database they already processed they change nothing.
#include <cstdint>

#include "server/store/db.h"

namespace tavek::store {

// Replaces every non-empty access code of tenants and technician_accounts that is not yet a hashed
// secret by its hash (the stored text as is, not trimmed or folded); a converted technician row also
// gets a new updated_at. Returns the number of codes converted.
std::int64_t migrate_secret_storage(Connection& c);

// Completes older server_backups rows: both integrity fields when both are empty, the signature
// alone when the stored SHA-256 matches the data. A row whose SHA-256 disagrees with its data, or
// that is already signed, is never rewritten: re-signing it would bless altered history. Returns the
// number of rows changed.
std::int64_t migrate_backup_integrity(Connection& c);

// Hands init_db the two migrations above and the local secret protection with which it stores the
// sandbox private keys that earlier versions left as files. Called once before init_db.
void register_security_migrations();

}  // namespace tavek::store
