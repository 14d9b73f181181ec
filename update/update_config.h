#pragma once
// What every step of the update client shares: the program folder and the fixed paths under it,
// the release of the installed program files, the update service's address, the names an update
// never replaces, the client's one error kind, its UTC time stamp and the reader and atomic writer
// of its JSON files. The configuration is settled once when the program starts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "platform/process.h"
#include "server/program_files.h"

namespace tavek::update {

namespace fs = std::filesystem;

struct UpdateConfig {
  fs::path BASE;
  fs::path UPDATE_PUBLIC_KEY;  // BASE / update_signing_public_key.json
  fs::path UPDATE_STATE;       // BASE / .tavek_update_state.json
  fs::path UPDATES_DIR;        // BASE / updates
  fs::path ROLLBACK_DIR;       // BASE / update_rollback
  fs::path BACKUP_DIR;         // BASE / update_data_backups
  std::string CURRENT_VERSION;
  std::string CURRENT_BUILD;
  std::string UPDATE_BASE_URL;
  // TAVEK_UPDATE_CA_FILE: when set, the only CA bundle trusted; empty: the system's store.
  std::string UPDATE_CA_FILE;
  std::string PLATFORM = "linux-x64";

  // Waits. The "each read" limits are idle limits: the longest time no byte may move.
  std::int64_t check_timeout_ms = 8000;
  std::int64_t download_timeout_ms = 30000;
  // A hostile service must not hold a request thread: the whole manifest request ends after this,
  // and its answer is read up to manifest_cap bytes.
  std::int64_t check_deadline_ms = 60000;
  std::size_t manifest_cap = 1024 * 1024;
  // The pause after the server's process tree is ended, before the first program file is replaced.
  std::int64_t stop_pause_ms = 800;
  // TAVEK_UPDATE_HEALTH_SECONDS: how long a new release has to answer its health check before it is
  // rolled back; a value that is not a number from 1 to 600 keeps the default.
  double health_wait_seconds = 40;

  // program_folder: the folder of the running program, absolute with links resolved. A folder
  // named "updater" (in any letter case) stands for its parent.
  static UpdateConfig load(const platform::Environment& env, const fs::path& program_folder);
};

// The configuration in force. install_update_config replaces it whole (start-up, tests); a caller
// that already holds the old one keeps a valid reference.
const UpdateConfig& update_config();
void install_update_config(UpdateConfig cfg);

// The installation's local data and secrets, which an update never replaces: the databases with
// their journal, write-ahead log and shared-memory companions, the keys and credentials, the
// folders of backups and update material, and the updater itself.
// The databases are protected together with their side files (is_protected_database_file).
inline constexpr std::array<std::string_view, 2> PROTECTED_DATABASES = {server::program_files::NORMAL_DB,
                                                                        server::program_files::TEST_DB};
inline constexpr std::array<std::string_view, 7> PROTECTED_NAMES = {
    server::program_files::SECURITY_KEY,  server::program_files::INSTANCE_ID,
    server::program_files::OWNER_AUTH,    server::program_files::MOBILE_ACCESS,
    server::program_files::REMOTE_ACCESS, server::program_files::UPDATE_PUBLIC_KEY,
    server::program_files::TECH_GATEWAY};
inline constexpr std::array<std::string_view, 1> PROTECTED_PREFIXES = {server::program_files::ZATCA_PREFIX};
inline constexpr std::array<std::string_view, 8> PROTECTED_DIRS = {
    server::program_files::UPDATES,
    server::program_files::UPDATE_ROLLBACK,
    server::program_files::UPDATE_DATA_BACKUPS,
    server::program_files::UPDATER,
    "backups",
    server::program_files::QA_SNAPSHOTS,
    server::program_files::OWNER_AUTH_BACKUPS,
    server::program_files::PROFILE_GUARD_BACKUPS};

// A protected database, or one of its side files (journal, write-ahead log, shared memory).
bool is_protected_database_file(std::string_view name);

// The update client's refusals: the text is exactly the (Arabic) message. Deliberately not a
// ValueError: one that escapes a route is an internal failure, not a bad request.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Current UTC time to the whole second, fraction dropped: 2026-03-01T09:05:07Z.
std::string now_iso_utc();

namespace detail {

// The JSON value in the file, whatever its type; the default (an empty object when none is given)
// when the file is missing, unreadable, not UTF-8 or not JSON. Never raises, never writes.
Json safe_json_read(const fs::path& path, const std::optional<Json>& fallback = std::nullopt);

// The payload as indented JSON, replacing the file in one step. Creates no folder; raises on
// failure and leaves the destination as it was.
void write_json_atomic(const fs::path& path, const Json& payload);

}  // namespace detail

}  // namespace tavek::update
