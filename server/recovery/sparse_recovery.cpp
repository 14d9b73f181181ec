/*
 * Judges two database summaries and, when the rules allow it, swaps one database file for a copy
 * of the other. Recovery resolves the paths, returns a reason at the first rule that fails, then
 * backs up the current file, copies the source to a temporary file, checks that copy and renames
 * it into place. The source is only read, and until the rename the current file keeps its own
 * content. replace_database does not inspect the replacement, so its caller must have completed
 * and checked it.
 */
#include "server/recovery/sparse_recovery.h"

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "base/clock.h"
#include "base/files.h"
#include "base/value.h"
#include "platform/process.h"
#include "server/dates.h"
#include "server/program_files.h"
#include "server/recovery/db_summary.h"
#include "server/recovery/profile_guard.h"

namespace tavek::recovery {

namespace fs = std::filesystem;

namespace {

// Milliseconds SQLite keeps retrying a locked database before it gives up, for both the copies and
// the checkpoint.
constexpr int kCopyLockWaitMs = 5000;
using server::program_files::DB_SIDE_SUFFIXES;

using detail::count_member;
using detail::is_sound;

// Resolves links and ".." in the part of the path that exists and accepts a missing rest, so a
// backup file that is yet to be created can be named too.
fs::path resolved(const fs::path& p) { return fs::weakly_canonical(fs::absolute(p)); }

// Appends to the full name, as SQLite does for its side files: "a.db" with "-wal" gives
// "a.db-wal". Replacing the extension would name a different file.
fs::path with_suffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

// SQLite takes a plain file name: an absolute path never starts with "file:", so it is never read
// as a URI even where URI names are switched on.
std::string sqlite_name(const fs::path& p) { return resolved(p).string(); }

// Writes back what only the log holds and empties the log; fails when that cannot be completed.
void checkpoint(const fs::path& db_path) {
  // Opened without the create flag, so a file that has vanished fails here instead of coming back
  // as an empty database.
  SQLite::Database db(sqlite_name(db_path), SQLite::OPEN_READWRITE, kCopyLockWaitMs);
  // The first read rolls back a hot journal and recovers the log before anything is decided.
  db.exec("SELECT COUNT(*) FROM sqlite_master");
  SQLite::Statement q(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  if (q.executeStep() && q.getColumn(0).getInt() != 0) {
    throw SQLite::Exception("the database log could not be written back: " + db_path.string(), SQLITE_BUSY);
  }
}

}  // namespace

DatabaseInUse::DatabaseInUse(pid_t pid, const fs::path& path)
    : std::runtime_error("database is in use by process " + std::to_string(pid) + ": " + path.string()),
      pid_(pid) {}

// All conditions must hold. A database without tenants is not a shell, and the size limit is
// inclusive: 4096 passes, 4097 does not.
bool is_sparse_normal_shell(const Json& summary) {
  return value::is_set(value::member(summary, "exists")) && is_sound(summary) &&
         count_member(summary, "tenants") > 0 && count_member(summary, "operationalRows") == 0 &&
         count_member(summary, "tenantDataBytes") <= 4096;
}

// One operational row in the source is enough to call it richer. Without any, its tenant data must
// be clearly larger, not just a little.
bool is_safe_richer_normal_candidate(const Json& current, const Json& source) {
  if (!is_sparse_normal_shell(current)) return false;
  if (!is_sound(source)) return false;
  if (!detail::identities_exact_match(current, source)) return false;
  if (count_member(source, "operationalRows") > 0) return true;
  // With 1000 in the current database the threshold is 8192, as 4 * 1000 is less; with 4000 it is
  // 16000. The source must exceed it, so exactly 8192 is refused in the first case.
  const std::int64_t threshold = std::max<std::int64_t>(8192, 4 * count_member(current, "tenantDataBytes"));
  return count_member(source, "tenantDataBytes") > threshold;
}

Json recover_sparse_normal_from_source(const fs::path& base, const fs::path& current_path,
                                       const fs::path& source_path, const ReplacementHooks& hooks) {
  const fs::path base_dir = resolved(base);
  const fs::path current = resolved(current_path);
  const fs::path source = resolved(source_path);
  const Json before = summarize_database(current);
  const Json source_summary = summarize_database(source);

  // Filled before the rules are tested, so that a refusal also reports both summaries and the
  // source path.
  Json result = Json::object();
  result["build"] = BUILD_ID;
  result["recovered"] = false;
  result["reason"] = "";
  result["current"] = before;
  result["source"] = source_summary;
  result["sourcePath"] = source.string();

  // Compared as resolved text: this platform's names are case-sensitive.
  if (source == current) {
    result["reason"] = "same_path";
    return result;
  }
  if (!is_sparse_normal_shell(before)) {
    result["reason"] = "current_not_sparse";
    return result;
  }
  if (!is_safe_richer_normal_candidate(before, source_summary)) {
    result["reason"] = "source_not_safe_richer_match";
    return result;
  }
  if (hooks.after_summaries) hooks.after_summaries();

  const std::string stamp = clock::file_stamp(clock::now());
  const fs::path backup_dir = base_dir / server::program_files::PROFILE_GUARD_BACKUPS;
  fs::create_directories(backup_dir);
  const fs::path backup = backup_dir / (std::string(server::program_files::NORMAL_DB) +
                                        ".before_sparse_recovery_" + stamp + ".db");
  // A rename cannot cross file systems, so this file has to lie on the same one as the current
  // database.
  const fs::path temp =
      base_dir / ("." + std::string(server::program_files::NORMAL_DB) + ".sparse_recovery_tmp");
  const fs::path audit_path = base_dir / ".tavek_sparse_profile_recovery.json";

  // From here on an exception becomes "recovery_failed" in the result. The handler removes the
  // temporary file but leaves the backup on disk.
  try {
    // The name is fixed, so an interrupted run may have left this file or its log behind; an old
    // log could otherwise be applied to the new copy.
    remove_with_side_files(temp);
    sqlite_backup(current, backup);
    sqlite_backup(source, temp);
    // The copy itself is examined again, because the source may have changed since its first
    // summary. Its tenants are compared with those of the current database, the one whose
    // identities must survive.
    const Json temp_summary = summarize_database(temp);
    if (!is_sound(temp_summary))
      throw std::runtime_error("temporary recovery database failed integrity check");
    if (!detail::identities_exact_match(temp_summary, before)) {
      throw std::runtime_error("tenant identity changed during recovery");
    }
    replace_database(current, temp, hooks);
    const Json after = summarize_database(current);
    if (!is_sound(after)) throw std::runtime_error("recovered database failed integrity check");

    Json audit = Json::object();
    audit["build"] = BUILD_ID;
    audit["recoveredAt"] = server::now_iso_offset();
    audit["source"] = source.string();
    audit["destination"] = current.string();
    audit["backup"] = backup.string();
    audit["before"] = before;
    audit["sourceSummary"] = source_summary;
    audit["after"] = after;
    // Recorded only after the database in its final place has passed the soundness check.
    files::write_in_place(audit_path, json::indented(audit), files::kOwnerOnly);

    result["recovered"] = true;
    result["reason"] = "safe_sparse_recovery";
    result["backup"] = backup.string();
    result["after"] = after;
  } catch (const std::exception& e) {
    remove_with_side_files_quietly(temp);
    result["reason"] = "recovery_failed";
    result["error"] = std::string(e.what());
  }
  return result;
}

void sqlite_backup(const fs::path& src, const fs::path& dest) {
  SQLite::Database source(sqlite_name(src), SQLite::OPEN_READONLY, kCopyLockWaitMs);
  SQLite::Database target(sqlite_name(dest), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kCopyLockWaitMs);
  SQLite::Backup backup(target, source);
  // A step of -1 copies all pages in one go, so the copy is one consistent state of the source.
  const int rc = backup.executeStep(-1);
  // The library throws on most errors but returns busy and locked as codes; without this test an
  // unfinished copy would pass as complete.
  if (rc != SQLITE_DONE) throw SQLite::Exception(target.getHandle(), rc);
  // The copy ran in autocommit: it is complete on disk once the step is done, so there is nothing
  // left to commit. The target closes before the source (reverse order of declaration).
}

void remove_with_side_files(const fs::path& db) {
  fs::remove(db);
  for (const char* suffix : DB_SIDE_SUFFIXES) fs::remove(with_suffix(db, suffix));
}

// Fit for use inside an exception handler, where a second error would hide the first.
void remove_with_side_files_quietly(const fs::path& db) noexcept {
  std::error_code ec;
  fs::remove(db, ec);
  for (const char* suffix : DB_SIDE_SUFFIXES) fs::remove(with_suffix(db, suffix), ec);
}

void replace_database(const fs::path& target, const fs::path& replacement, const ReplacementHooks& hooks) {
  std::vector<fs::path> watched = {target};
  for (const char* suffix : DB_SIDE_SUFFIXES) watched.push_back(with_suffix(target, suffix));
  // The side files are watched along with the database. The set is ordered, so the lowest process
  // number is the one reported.
  const std::set<pid_t> holders = platform::pids_holding_open(watched);
  if (!holders.empty()) throw DatabaseInUse(*holders.begin(), target);

  // A missing target is allowed: there is no log to write back, and the rename simply puts the
  // replacement there.
  if (fs::is_regular_file(fs::status(target))) checkpoint(target);
  // Must follow the checkpoint and precede the rename: earlier, it could discard committed data;
  // later, the new file would briefly stand beside the old one's log.
  for (const char* suffix : DB_SIDE_SUFFIXES) fs::remove(with_suffix(target, suffix));
  if (hooks.before_move) hooks.before_move();
  fs::rename(replacement, target);
  remove_with_side_files_quietly(replacement);
  // Syncing the folder makes the new directory entry itself durable, so the rename survives a
  // power loss.
  files::sync_folder(target.parent_path());
  if (hooks.after_move) hooks.after_move();
}

}  // namespace tavek::recovery
