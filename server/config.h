#pragma once
// The server's configuration, settled once at start from the environment and the program folder.
// Nothing here is re-read later: a changed variable takes effect at the next start.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "platform/process.h"

namespace tavek::server {

namespace fs = std::filesystem;

// A whole-number setting that does not parse. The program ends with this message and status 1.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerConfig {
  fs::path BASE;
  std::string TAVEK_RUN_PROFILE;  // also BOOT_RUN_PROFILE
  fs::path WEB;
  fs::path DB_PATH;
  std::string HOST;
  std::int64_t PORT = 8765;
  std::string NETWORK_MODE;
  fs::path OWNER_AUTH_FILE;
  fs::path OWNER_AUTH_BACKUP_DIR;
  fs::path INSTANCE_FILE;
  std::string INSTANCE_ID;
  std::string ADMIN_KEY;
  std::string ADMIN_KEY_HASH_ENV;
  std::string initial_admin_key_hash;  // ADMIN_KEY_HASH as settled at start; security::admin_key_hash()
  std::string PUBLIC_URL;
  fs::path REMOTE_ACCESS_FILE;
  fs::path ERROR_LOG;
  fs::path SECURITY_KEY_FILE;
  fs::path MOBILE_ACCESS_FILE;
  fs::path QA_SNAPSHOT_DIR;
  fs::path QA_PREFLIGHT_MARKER;
  std::int64_t PBKDF2_ITERATIONS = 210000;
  std::int64_t MAX_BODY_BYTES = 67108864;
  std::int64_t LOGIN_MAX_FAILURES = 5;
  std::int64_t LOGIN_WINDOW_SECONDS = 600;
  std::int64_t LOGIN_LOCK_SECONDS = 600;
  // Most records the login throttle keeps, about 300 bytes each; fixed, tests lower it.
  std::int64_t LOGIN_GUARDS_CAP = 50000;
  // The listener's guards against slow and large requests (server/http/core/server.h).
  std::int64_t HEADER_TIMEOUT_SECONDS = 20;
  std::int64_t BODY_MIN_BYTES_PER_SECOND = 4096;
  std::int64_t MAX_CONNECTIONS = 1024;
  std::int64_t MAX_CONNECTIONS_PER_ADDRESS = 32;
  std::int64_t LOCAL_CONNECTION_RESERVE = 128;
  std::int64_t REQUEST_MEMORY_MB = 1024;
  fs::path ZATCA_SANDBOX_DIR;
  fs::path ZATCA_PRODUCTION_DIR;
  fs::path ZATCA_SDK_DIR;
  // The authority's sandbox address in force: the published one, or a test authority named by
  // TAVEK_ZATCA_SANDBOX_BASE (HTTPS with a host, or plain HTTP to this computer only).
  std::string ZATCA_SANDBOX_BASE;
  // A PEM bundle the authority's certificate is checked against instead of the system's store.
  std::string ZATCA_CA_FILE;
  std::string TECH_GATEWAY_URL;
  // A PEM bundle the gateway's certificate is checked against instead of the system's store.
  std::string TECH_GATEWAY_CA_FILE;
  std::string TECH_PUBLIC_PORTAL;
  std::string INSTITUTION_PUBLIC_PORTAL;
  std::string OWNER_PUBLIC_PORTAL;
  std::int64_t TECH_GATEWAY_POLL_SECONDS = 8;
  std::int64_t TECH_GATEWAY_MAX_INFLIGHT = 24;
  std::int64_t TECH_GATEWAY_LEGACY_ALERT_WAIT = 4;
  // Variables read later by their own subsystems (install key passphrase, toolchain, update
  // service), kept from the same environment snapshot.
  platform::Environment env;

  // Runs the configuration steps in order. The instance id file may be created and the owner key
  // file read, as at a real start. Throws ConfigError for a malformed whole number.
  static ServerConfig load(const platform::Environment& env, const fs::path& program_folder);
  // The process's own environment and the folder of /proc/self/exe, links resolved.
  static ServerConfig from_process();

  // An environment variable from the start-up snapshot ("" when unset).
  std::string env_value(const std::string& name) const;
  bool env_has(const std::string& name) const { return env.count(name) != 0; }
};

namespace detail {
// The sandbox address a TAVEK_ZATCA_SANDBOX_BASE value asks for, without trailing "/": an https://
// address with a host, or an http:// one whose host is exactly 127.0.0.1, localhost or [::1], with
// neither user information, query nor fragment. Any other value (empty included) gives the
// published address, so a stray setting never sends credentials elsewhere in clear.
std::string zatca_sandbox_base(const std::string& value);
}  // namespace detail

// The configuration in force. install_config replaces it whole (start-up, tests) and returns the
// run-time state of every library to that of a fresh start (server/run_time_state.h).
const ServerConfig& config();
void install_config(ServerConfig cfg);
bool config_installed();

}  // namespace tavek::server
