#pragma once
// Replaces a sparse normal database (a tenant shell: the institutions' rows and nothing of their
// work) by a verified copy of a richer database that holds exactly the same institutions. The
// former database is copied aside first; nothing happens unless every condition holds.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/json_text.h"

namespace tavek::recovery {

// A sound database with institutions, no operational rows and at most 4096 characters of tenant data.
bool is_sparse_normal_shell(const Json& summary);
// The current database is a shell, the source is sound, holds the same institutions and is richer.
bool is_safe_richer_normal_candidate(const Json& current, const Json& source);

// Points where a test can change the world between the steps of a recovery or a promotion.
struct ReplacementHooks {
  std::function<void()> after_summaries;  // the first summaries passed; nothing copied yet
  std::function<void()> before_move;      // side files of the target removed; not replaced yet
  std::function<void()> after_move;       // replaced; not checked yet
};

// {build, recovered, reason, current, source, sourcePath, backup, after, error}. Raises only for
// a failure before anything is copied (the stamp, the backup folder); every later failure is the
// reason "recovery_failed" with its message in `error`.
Json recover_sparse_normal_from_source(const std::filesystem::path& base,
                                       const std::filesystem::path& current_path,
                                       const std::filesystem::path& source_path,
                                       const ReplacementHooks& hooks = {});

// The database to be replaced is open in another process (or in this one). Replacing it would
// leave that process writing into a file that no longer has a name, and its writes would be lost.
class DatabaseInUse : public std::runtime_error {
 public:
  DatabaseInUse(pid_t pid, const std::filesystem::path& path);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// Copies the whole database src into dest with SQLite's online backup (5-second lock waits). The
// source is opened read-only and never created: a missing source fails instead of copying an empty
// database. An existing dest is overwritten. Every failure propagates.
void sqlite_backup(const std::filesystem::path& src, const std::filesystem::path& dest);

// A database file together with its rollback journal, write-ahead log and shared-memory file, so
// that a stale log is never applied to a later file of the same name. Missing files are skipped;
// the throwing form fails on any other error, the quiet one ignores it.
void remove_with_side_files(const std::filesystem::path& db);
void remove_with_side_files_quietly(const std::filesystem::path& db) noexcept;

// Puts replacement in the place of target in one rename. Before any file is touched: no process may
// hold target or its side files open (DatabaseInUse), and what only target's log holds is written
// back into it (checkpoint), so removing the side files loses nothing whatever happens next. After
// the move the replacement's own side files are removed and the folder is synced.
void replace_database(const std::filesystem::path& target, const std::filesystem::path& replacement,
                      const ReplacementHooks& hooks = {});

}  // namespace tavek::recovery
