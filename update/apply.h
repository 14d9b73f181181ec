#pragma once
// Installing a verified update package into the program folder: the data backup, the staged and
// re-hashed package, every check that can refuse it while the server still runs, the stop of the
// server's process tree, the replacement of each listed file with a saved copy of what it replaces,
// and the records that the health wait keeps or rolls back. Any failure after the first change
// puts back what was changed.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.h"

namespace tavek::update {

namespace fs = std::filesystem;

// Returns {"ok", "version", "build", "dataBackup", "rollback", "changed"}. A failure is raised
// unchanged; server_stopped (when given) says whether the server's stop step had run by then, so
// that a caller knows whether a server must be started again.
Json apply_update(const fs::path& package_path, const Json& manifest, bool* server_stopped = nullptr);

// One file that the release manifest lists, as staged.
struct StagedFile {
  std::string rel;                  // exactly as the release manifest writes it
  fs::path source;                  // inside the staging folder
  std::optional<mode_t> unix_mode;  // the member's permission bits, when the archive records them
};

// Extracts the package into the (existing, empty) staging folder, reads its release manifest and
// hashes every listed file again as staged. Writes only regular files and folders, never follows or
// creates a link. Returns the listed files in the release manifest's order.
std::vector<StagedFile> stage_package(const fs::path& package, const fs::path& staging);

namespace detail {

// The file of a release manifest's path ("/" or "\" between segments) under root.
fs::path program_path(const fs::path& root, std::string_view rel);

// Replaces dest by a copy of the saved regular file, with its mode and times, through a rename.
void put_back(const fs::path& saved_copy, const fs::path& dest);

// Ends the process tree that the launcher's runtime file names, when that process still runs this
// installation's server program. Returns whether a stop was made (a pid above 0 was recorded).
bool stop_running_server();

// The runtime file's pid as a number: 0 for nothing recorded; raises for a value that is not one.
long long runtime_pid(const Json& runtime);

}  // namespace detail

}  // namespace tavek::update
