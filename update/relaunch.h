#pragma once
// Finishing an installation in the updater: start the launcher again, wait until the server it brings
// up answers with exactly the installed release, and otherwise put the previous program files back and
// start them. apply_latest is the whole installation of the newest update of a channel.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "update/update_config.h"

namespace tavek::update {

namespace fs = std::filesystem;

inline constexpr const char* LAUNCHER_PROGRAM = "TavekPro";
inline constexpr double kHealthWaitSeconds = 40;

// The reply for no newer update, the healthy update's ApplyUpdateResult with "updated" true, or a
// failure. A failed health wait (or a launcher that does not start after the install) rolls back
// and raises UpdateError; a failed apply after the server's stop starts the launcher again before
// its failure is passed on. health_seconds is shortened by tests only.
Json apply_latest(const std::string& channel = "stable", double health_seconds = kHealthWaitSeconds);

// True once the port of the launcher's runtime file answers with this version and build (absent or
// blank values compare as empty text); false at the deadline. A wait of 0 probes nothing.
bool wait_for_updated_health(const Json* version, const Json* build, double seconds = kHealthWaitSeconds);

// Stops the running server, then, last path first, puts back each saved copy of rollback_dir or
// deletes a file that the update added. Protected paths are left alone; a path that cannot be put
// back is skipped. A failure of the stop is raised.
void rollback_application(const fs::path& rollback_dir, const Json& files);

// The installed release of this program folder: the built-in one, or that of the last update record
// when it says "healthy" and names a newer release. The updater itself is never replaced, so its
// own release falls behind the program files after the first update.
void settle_installed_release(UpdateConfig& cfg);

namespace detail {

// Starts BASE/TavekPro detached in the program folder, without waiting; raises when it cannot start.
pid_t launch_tavek();

// The JSON value of a 200 answer of http://127.0.0.1:<port>/api/health within the time-out
// (connecting and reading), whatever its type; nothing for every failure.
std::optional<Json> local_health(long long port, double timeout = 1.0) noexcept;

// The runtime file's port as a whole number; 0 for anything that is not one.
long long runtime_port(const Json& runtime);

}  // namespace detail

}  // namespace tavek::update
