#pragma once
// The launcher's constants and the program folder it runs from. Every file of the launcher lies in
// BASE; INSTANCE_ID is settled once per run, before anything else happens.
#include <filesystem>
#include <string>

#include "server/program_files.h"

namespace tavek::launcher {

namespace fs = std::filesystem;

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr const char* SERVER_BIND_HOST = "0.0.0.0";
inline constexpr int PRIMARY_PORT = 8765;
inline constexpr int LAST_PORT = 8790;
inline constexpr bool is_known_port(long long port) { return port >= PRIMARY_PORT && port <= LAST_PORT; }

inline constexpr const char* RUNTIME_FILE = server::program_files::RUNTIME;
inline constexpr const char* STARTUP_LOG = "tavek_startup.log";
inline constexpr const char* ERROR_LOG = server::program_files::ERROR_LOG;
inline constexpr const char* INSTANCE_FILE = server::program_files::INSTANCE_ID;
inline constexpr const char* MOBILE_ACCESS_FILE = server::program_files::MOBILE_ACCESS;
inline constexpr const char* LAUNCH_LOCK_FILE = ".tavek_launcher.lock";
inline constexpr const char* SERVER_PROGRAM = server::program_files::SERVER_PROGRAM;

// The release of these program files (base/release.h).
const char* expected_version();
const char* expected_build();

struct Installation {
  fs::path BASE;
  std::string INSTANCE_ID;

  fs::path file(const char* name) const { return BASE / name; }
};

}  // namespace tavek::launcher
