#pragma once
// The launcher's constants and the program folder it runs from. Every file of the launcher lies in
// BASE; INSTANCE_ID is settled once per run, before anything else happens.
#include <filesystem>
#include <string>

namespace tavek::launcher {

namespace fs = std::filesystem;

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr const char* SERVER_BIND_HOST = "0.0.0.0";
inline constexpr int PRIMARY_PORT = 8765;
inline constexpr int LAST_PORT = 8790;
inline constexpr bool is_known_port(long long port) { return port >= PRIMARY_PORT && port <= LAST_PORT; }

inline constexpr const char* RUNTIME_FILE = ".tavek_runtime.json";
inline constexpr const char* STARTUP_LOG = "tavek_startup.log";
inline constexpr const char* ERROR_LOG = "tavek_server_error.log";
inline constexpr const char* INSTANCE_FILE = ".tavek_instance_id";
inline constexpr const char* MOBILE_ACCESS_FILE = ".tavek_mobile_access.json";
inline constexpr const char* LAUNCH_LOCK_FILE = ".tavek_launcher.lock";
inline constexpr const char* SERVER_PROGRAM = "TavekProServer";

// The release of these program files (base/release.h).
const char* expected_version();
const char* expected_build();

struct Installation {
  fs::path BASE;
  std::string INSTANCE_ID;

  fs::path file(const char* name) const { return BASE / name; }
};

// The folder that holds the running program (absolute, links resolved).
fs::path program_folder();

}  // namespace tavek::launcher
