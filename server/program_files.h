#pragma once
// The names the programs give their files and folders in the program folder, each written once: the
// server keeps its data and settings under them, the recovery code looks for them in earlier
// installations, the launcher writes its runtime record and the updater never replaces them. Names
// only (header only), so that the updater and the launcher read them without linking the server.
#include <array>
#include <string_view>

namespace tavek::server::program_files {

inline constexpr const char* SERVER_PROGRAM = "TavekProServer";

// The databases of the two run profiles. Each may have its rollback journal, write-ahead log and
// shared-memory file beside it, named by a suffix.
inline constexpr const char* NORMAL_DB = "tavek_v09.db";
inline constexpr const char* TEST_DB = "tavek_subscription_test.db";
inline constexpr std::array<const char*, 3> DB_SIDE_SUFFIXES = {"-wal", "-shm", "-journal"};

// Keys, identity and settings.
inline constexpr const char* OWNER_AUTH = ".tavek_owner_auth";
inline constexpr const char* OWNER_AUTH_BACKUPS = ".owner_auth_backups";
inline constexpr const char* INSTANCE_ID = ".tavek_instance_id";
inline constexpr const char* SECURITY_KEY = ".tavek_security_key";
inline constexpr const char* REMOTE_ACCESS = ".tavek_remote_access.json";
inline constexpr const char* MOBILE_ACCESS = ".tavek_mobile_access.json";
inline constexpr const char* TECH_GATEWAY = ".tavek_tech_gateway.json";

// Records and logs.
inline constexpr const char* ERROR_LOG = "tavek_server_error.log";
// The launcher's record of the server it started, which the updater reads to stop that server.
inline constexpr const char* RUNTIME = ".tavek_runtime.json";
inline constexpr const char* LAST_UPDATE = ".tavek_last_update.json";
inline constexpr const char* PROFILE_GUARD_STATE = ".tavek_data_profile_guard.json";
inline constexpr const char* QA_PREFLIGHT_MARKER = ".tavek_v100_preflight.json";

// Folders.
inline constexpr const char* WEB = "web";
inline constexpr const char* QA_SNAPSHOTS = "qa_safety_snapshots";
inline constexpr const char* PROFILE_GUARD_BACKUPS = "profile_guard_backups";
inline constexpr const char* UPDATER = "updater";
inline constexpr const char* UPDATES = "updates";
inline constexpr const char* UPDATE_ROLLBACK = "update_rollback";
inline constexpr const char* UPDATE_DATA_BACKUPS = "update_data_backups";
inline constexpr const char* UPDATE_PUBLIC_KEY = "update_signing_public_key.json";

// E-invoicing material: every name that begins with ZATCA_PREFIX, and the SDK's folder.
inline constexpr const char* ZATCA_PREFIX = ".zatca_";
inline constexpr const char* ZATCA_SANDBOX = ".zatca_sandbox";
inline constexpr const char* ZATCA_PRODUCTION = ".zatca_production";
inline constexpr const char* ZATCA_SDK = "ZATCA_SDK";
static_assert(std::string_view(ZATCA_SANDBOX).starts_with(ZATCA_PREFIX) &&
              std::string_view(ZATCA_PRODUCTION).starts_with(ZATCA_PREFIX));

}  // namespace tavek::server::program_files
