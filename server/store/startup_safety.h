#pragma once
// Guards around start-up: a one-time copy of the database as the previous version left it, SQLite's
// own consistency checks, and the error-log line for start-up failures that must not stop the start.
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::store {

// Copies the database into the snapshot folder the first time this version starts on it and writes
// the marker that makes it a one-time step. Returns the snapshot's path, or nothing when no snapshot
// was needed or the attempt failed (the failure goes to the error log; it never throws for that).
std::optional<std::filesystem::path> create_preupgrade_snapshot();

// {"quickCheck": text, "foreignKeyErrors": count}. With a connection it runs on it and leaves it
// open; without one it opens and closes its own. Failures propagate.
Json database_integrity_summary(Connection* c = nullptr);

// Takes group and other access away from what an earlier version left readable by every user: both
// databases with their side files, the key and key-hash files, the error log, the instance id, the
// JSON state files beside the program, and the snapshot and owner-key backup folders with their
// files. Links are never followed and other users' files never touched; a file that cannot be
// narrowed is one error-log line, never a stop. The gateway credential file is left as it is: the
// bridge refuses it while others can read it, and narrowing it here would hide that.
void narrow_data_files();

namespace detail {
// Appends "[<now>] <text>" as one line to the error log; a failure to write is swallowed.
void append_startup_error(std::string_view text) noexcept;
}  // namespace detail

}  // namespace tavek::store
