#pragma once
// At the first start of a new installation, whose folder holds no database yet: take over from the
// best earlier installation nearby its database, the install key file that verifies the most of
// that database's signed backups, its owner key hash and the public address of its technician
// portal, and record what was taken in .tavek_upgrade_source.json. The database is copied under a
// temporary name and checked before it takes its place, so a start that fails or is killed midway
// never leaves a partial database, nor a whole one without its key.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <tuple>

namespace tavek::recovery {

// One earlier database that passed the gathering, with what ranks it.
struct AdoptionCandidate {
  int priority = 0;
  int completeness = 0;  // 1 for a usable owner key hash beside it, plus 1 for a usable key file
  std::int64_t quality = 0;
  double owner_hash_time = 0;  // of a usable owner key hash file, seconds; 0 without one
  double db_time = 0;          // of the database file, seconds
  std::filesystem::path path;

  // Priority first, then completeness, quality, owner hash time and database time; the path takes
  // no part, so of equals the first found stays.
  auto rank() const { return std::tie(priority, completeness, quality, owner_hash_time, db_time); }
};

// Points where a test reaches into an adoption.
struct AdoptionHooks {
  // Replaces the copy of the chosen database into the temporary file (a throw fails the adoption).
  std::function<void(const std::filesystem::path& source, const std::filesystem::path& temporary)>
      copy_database;
  // The temporary copy is checked and the small files are carried; DB_PATH is not in place yet.
  std::function<void()> before_move;
};

// The temporary name of the copy beside DB_PATH.
std::filesystem::path adoption_temporary_path();

// The source database path after an adoption; none under the run profile "subscription_test",
// when anything is at DB_PATH, when no earlier database qualifies, and after a failed adoption.
// Writes to out the line "Upgrade: adopted trusted state bundle from <db> (priority=P, quality=Q)"
// or "Upgrade: could not adopt previous state bundle: <reason>", and nothing in the other cases.
// Only a failure of the search for earlier installations is thrown.
std::optional<std::filesystem::path> adopt_previous_db_if_available(std::ostream& out,
                                                                    const AdoptionHooks& hooks = {});

}  // namespace tavek::recovery
