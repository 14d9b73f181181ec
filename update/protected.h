#pragma once
// Which paths of the program folder an update may never replace, and the archive of exactly those
// entries that is written before an update changes anything.
#include <filesystem>
#include <string_view>

namespace tavek::update {

namespace fs = std::filesystem;

// Writes update_data_backups/TavekPro_PreUpdate_Data_<local stamp>.zip (owner-only, in an owner-only
// folder: it holds the install key and the owner key hash) and returns its full path. Databases are
// archived as consistent snapshots taken through SQLite's online backup. Raises on any failure; an
// earlier archive of the same name then stays as it was.
fs::path create_data_backup();

namespace detail {

// The path as a release manifest lists it ("/" or "\" between segments), relative to the program
// folder. Never fails.
bool is_protected(std::string_view rel);

}  // namespace detail

}  // namespace tavek::update
