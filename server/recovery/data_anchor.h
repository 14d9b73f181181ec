#pragma once
// The production data anchor: a small record, kept in the user's own application-data folder and so
// outside every program folder, of where this user's last healthy production database lies. It
// outlives the removal or replacement of an installation, and every installation of the same user
// reads it to find the data of the one that ran before. Only its `dbPath` is ever read back.
#include <filesystem>
#include <optional>

#include "base/json_text.h"

namespace tavek::recovery {

// <local application-data folder>/TavekPro/production_data_anchor.json; the program folder takes
// the place of the application-data folder when LOCALAPPDATA, XDG_DATA_HOME and HOME are all unset
// or empty. Reads only the start-up environment; touches no file.
std::filesystem::path production_data_anchor_file();

// The database the anchor names, when that is an existing regular file ("~" stands for the home
// folder; a relative path is taken from the current folder). Never fails: no anchor, a broken one
// or a path that names nothing gives none.
std::optional<std::filesystem::path> read_production_data_anchor_db();

// Records DB_PATH under the normal run profile when its quick check is "ok", it has no foreign-key
// violation and it holds at least one tenant. The first form summarises the database in full (right
// after a recovery); the second takes quickCheck and foreignKeyErrors from the integrity check
// that start-up has just passed, with nothing written since, and reads only identities and counts.
// Every failure is swallowed: an earlier anchor then stays exactly as it was.
void write_production_data_anchor() noexcept;
void write_production_data_anchor(const Json& integrity) noexcept;
// The same with identities and counts from a summary of DB_PATH already taken at this start (the
// data-profile guard's) while nothing that it counts has been written since: no read at all.
void write_production_data_anchor(const Json& integrity, const Json& contents) noexcept;

}  // namespace tavek::recovery
