#pragma once
// The server's configuration, settled once at start from the environment and the program folder,
// and the process-wide shared state (the lock, session stores, login guards, bridge and alert
// synchronisation). Nothing here is re-read later: a changed variable takes effect at the next start.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json_text.h"
#include "base/release.h"
#include "platform/process.h"

namespace tavek::server {

namespace fs = std::filesystem;

// A whole-number setting that does not parse. The program ends with this message and status 1.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The release of these program files, as the build settled it.
inline const char* const& BUILD_ID = release::BUILD;
inline const char* const& VERSION = release::VERSION;
inline constexpr const char* BANNER_VERSION = "v1.1.2";
inline constexpr const char* SERVER_VERSION = "TavekProV110/1.1.0";

// The longest request line (method, target, version) that the listener reads; a longer one is
// answered 414. The gateway relay holds what it relays to the same length.
inline constexpr std::size_t MAX_REQUEST_LINE = 65536;

inline constexpr int CLIENT_SESSION_HOURS = 12;
inline constexpr int CLIENT_IDLE_MINUTES = 180;
inline constexpr int TECH_SESSION_HOURS = 720;
inline constexpr int TECH_IDLE_MINUTES = 90;
inline constexpr int TECH_PERSIST_DAYS = 30;
inline constexpr int ADMIN_SESSION_HOURS = 4;
inline constexpr int ADMIN_IDLE_MINUTES = 60;
inline constexpr const char* LEGAL_VERSION = "2026.09-L2";
// Digest of the shipped legal page, computed when the program is built.
const std::string& legal_policy_hash();
inline constexpr int REVERSAL_WINDOW_SECONDS = 86400;
inline constexpr const char* ALLOWED_RASTER_IMAGE_PREFIXES[] = {
    "data:image/png;base64,", "data:image/jpeg;base64,", "data:image/webp;base64,"};

// E-invoicing constants.
inline constexpr const char* ZATCA_INITIAL_PIH =
    "NWZlY2ViNjZmZmM4NmYzOGQ5NTI3ODZjNmQ2OTZjNzljMmRiYzIzOWRkNGU5MWI0NjcyOWQ3M2EyN2ZiNTdlOQ==";
inline constexpr const char* ZATCA_XML_PROFILE = "reporting:1.0";
// OASIS UBL 2.1 document and component namespaces. The common part of the names is written as two
// adjacent literals; the compiler joins them into the exact namespace text.
#define TAVEK_UBL_XSD_URN   \
  "urn:oasis:names:specifi" \
  "cation:ubl:schema:xsd:"
inline constexpr const char* ZATCA_UBL_NS = TAVEK_UBL_XSD_URN "Invoice-2";
inline constexpr const char* ZATCA_CAC_NS = TAVEK_UBL_XSD_URN "CommonAggregateComponents-2";
inline constexpr const char* ZATCA_CBC_NS = TAVEK_UBL_XSD_URN "CommonBasicComponents-2";
inline constexpr const char* ZATCA_EXT_NS = TAVEK_UBL_XSD_URN "CommonExtensionComponents-2";
#undef TAVEK_UBL_XSD_URN
inline constexpr const char* ZATCA_SANDBOX_BASE =
    "https://gw-fatoora.zatca.gov.sa/e-invoicing/developer-portal";
inline constexpr const char* ZATCA_PRODUCTION_BASE = "https://gw-fatoora.zatca.gov.sa/e-invoicing/core";
inline constexpr bool ZATCA_LIVE_NETWORK_ALLOWED = false;
inline constexpr const char* ZATCA_KNOWN_SANDBOX_VATS[] = {"300000000000003", "399999999900003"};
inline constexpr const char* ZATCA_SANDBOX_CSR_TEMPLATE = "TSTZATCA-Code-Signing";
inline constexpr const char* ZATCA_PRODUCTION_CSR_TEMPLATE = "ZATCA-Code-Signing";
inline constexpr const char* ZATCA_CSR_ALLOWED_SOURCES[] = {"openssl_zatca_profile", "official_sdk"};

// Hosted portals that phones open when mobile access is on.
inline constexpr const char* PORTAL_HOST = "https://portal.tavekpro.com";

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
  std::string initial_admin_key_hash;  // ADMIN_KEY_HASH as settled at start; see admin_key_hash()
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

// The configuration in force. install_config replaces it whole (start-up, tests).
const ServerConfig& config();
void install_config(ServerConfig cfg);
bool config_installed();

// ADMIN_KEY_HASH: the owner key hash in use, replaced whole by the owner key change and checks.
std::string admin_key_hash();
void set_admin_key_hash(std::string value);

// Folder of the running program (links resolved).
fs::path program_folder();

// ---- Process-wide shared state ----

struct SessionRecord {
  Json payload;
  double created = 0;
  double expires = 0;
  double idle_until = 0;
};
using SessionStore = std::unordered_map<std::string, SessionRecord>;

struct LoginGuardRecord {
  std::vector<double> failures;
  double blocked_until = 0;
};

// A one-shot flag that threads can wait on (set / clear / wait with time-out).
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True when the event is set (at once or within the time-out).
  bool wait_for(double seconds);
  // The flag itself, for calls that look at it while they run (an outbound call's abort flag).
  const std::atomic<bool>& flag() const { return flag_; }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> flag_{false};
};

// A counting semaphore that refuses releases beyond its initial count.
class BoundedSemaphore {
 public:
  explicit BoundedSemaphore(int count = 1) : max_(count), value_(count) {}
  void reset(int count);
  bool acquire(double timeout_seconds = -1);  // negative: wait as long as it takes
  // Throws std::logic_error when released more often than acquired.
  void release();
  int available() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int max_;
  int value_;
};

// A technician as alerts know one: the number 7 and the text "7" are the same technician.
struct TechAlertKey {
  std::int64_t tenant_id = 0;
  std::string tech_id;
  bool operator==(const TechAlertKey&) const = default;
};
struct TechAlertKeyHash {
  std::size_t operator()(const TechAlertKey& k) const noexcept;
};

// The last alert of one technician; seq counts every alert since start.
// The event is never changed once made, so pollers and the push share it.
struct TechAlertRecord {
  std::int64_t seq = 0;
  std::shared_ptr<const Json> event;
};

// The alert channel of one technician session, under which the gateway push addresses it.
struct TechAlertChannel {
  std::string id;
  std::int64_t tenant_id = 0;
  std::string tech_id;
  double created = 0;    // wall-clock seconds
  double last_seen = 0;  // wall-clock seconds
};

struct TechAlertState {
  std::unordered_map<TechAlertKey, TechAlertRecord, TechAlertKeyHash> records;
  // Channels in creation order, found by id through the index (id -> position).
  std::vector<TechAlertChannel> channels;
  std::unordered_map<std::string, std::size_t> channel_index;
  // The channel ids of each technician, in creation order, so a publish does not scan every channel.
  std::unordered_map<TechAlertKey, std::vector<std::string>, TechAlertKeyHash> tech_channels;
  // Session token hash -> channel id; the token itself is never kept.
  std::unordered_map<std::string, std::string> session_map;
  // No channel was seen before this time (a lower bound), so a cleanup with nothing old enough to
  // drop ends without a scan.
  double oldest_seen = 0;

  // Long polls waiting per technician, so a publish wakes only the polls of its own technician.
  // An entry lives while a poll waits on it; a publisher keeps its own reference so that it can
  // notify after letting go of the mutex.
  struct Waiters {
    std::condition_variable cv;
    std::size_t count = 0;
  };
  std::unordered_map<TechAlertKey, std::shared_ptr<Waiters>, TechAlertKeyHash> waiters;

  // Drops every record, channel and mapping. Waiting polls keep their entries (their threads still
  // use them) and are woken to look again.
  void clear();
};

struct SharedState {
  std::recursive_mutex lock;  // the process-wide lock
  SessionStore client_sessions;
  SessionStore tech_sessions;
  SessionStore admin_sessions;
  std::unordered_map<std::string, LoginGuardRecord> login_guards;
  // Counts drops of technician sessions, so a session restored from its table while a drop ran is
  // checked again instead of outliving the drop.
  std::uint64_t tech_session_drops = 0;

  BoundedSemaphore tech_bridge_slots{24};
  Event tech_bridge_wake;
  Event tech_bridge_stop;
  std::recursive_mutex tech_bridge_runtime_lock;
  Json tech_bridge_runtime;

  // Technician alerts: every member of tech_alerts is read and written under tech_alert_mutex
  // alone; long polls wait on it, outside the process-wide lock.
  std::mutex tech_alert_mutex;
  TechAlertState tech_alerts;

  // Back to the state of a fresh start (sized by the installed configuration).
  void reset();
};

SharedState& shared();
// The process-wide lock.
inline std::recursive_mutex& lock() { return shared().lock; }

}  // namespace tavek::server
