/*
 * Builds the server's settings from an environment snapshot and the program folder, then publishes
 * them to readers through one atomic pointer. load runs top to bottom: small helpers look up a
 * variable, supply its fallback and limit numbers, while paths are joined to the program folder
 * settled in the first step. install_config must run before config, which throws until then. It
 * swaps in a whole new object and keeps the old ones alive, so readers need no lock and a
 * reference taken earlier stays valid.
 */
#include "server/config.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/instance_id.h"
#include "base/text.h"
#include "base/url_parts.h"
#include "platform/process.h"
#include "server/owner_auth_file.h"
#include "server/program_files.h"
#include "server/run_time_state.h"

namespace tavek::server {

namespace {

// The authority's published sandbox, unless TAVEK_ZATCA_SANDBOX_BASE names a test authority.
constexpr const char* kPublishedSandboxBase = "https://gw-fatoora.zatca.gov.sa/e-invoicing/developer-portal";
// Hosted portals that phones open when mobile access is on.
constexpr const char* kPortalHost = "https://portal.tavekpro.com";

// Serialises installers only: it covers the pointer swap and the owner list, and readers never
// take it.
std::mutex g_config_mutex;
// Read on every request without a lock; replaced only at start-up (and between tests). Replaced
// configurations stay alive, since readers may still hold references to them.
std::atomic<const ServerConfig*> g_config{nullptr};
// Grows by one entry per install and is not trimmed, because no count is kept of who still reads
// an old configuration.
std::vector<std::unique_ptr<const ServerConfig>> g_config_owners;

// Null means unset, which lets callers tell that from a variable set to nothing. The pointer leads
// into env and is good only while that entry lives.
const std::string* find(const platform::Environment& env, const char* name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

// A trimmed text setting; unset or empty after trimming gives the fallback.
std::string text_setting(const platform::Environment& env, const char* name, const std::string& fallback) {
  const std::string* raw = find(env, name);
  if (!raw) return fallback;
  std::string v = text::trim(*raw);
  return v.empty() ? fallback : v;
}

// A trimmed text setting where a set but empty variable stays empty.
std::string text_setting_keep_empty(const platform::Environment& env, const char* name,
                                    const std::string& fallback) {
  const std::string* raw = find(env, name);
  return raw ? text::trim(*raw) : fallback;
}

// The fallback is text so that it takes the same parsing path as a set variable. It serves only an
// unset name: a variable that is set, even to an empty text, goes to the parser as it stands.
std::int64_t whole_number(const platform::Environment& env, const char* name, const char* fallback) {
  const std::string* raw = find(env, name);
  std::string value = raw ? *raw : std::string(fallback);
  auto parsed = text::parse_int(value);
  if (!parsed) {
    throw ConfigError(std::string("invalid whole number for ") + name + ": '" + value + "'");
  }
  return *parsed;
}

std::int64_t at_least(std::int64_t v, std::int64_t low) { return std::max(v, low); }
// The upper limit is applied first and the lower one last. With limits 4 and 20, 60 becomes 20, 1
// becomes 4 and 8 stays.
std::int64_t clamp_both(std::int64_t v, std::int64_t low, std::int64_t high) {
  return std::max(low, std::min(high, v));
}

}  // namespace

std::string detail::zatca_sandbox_base(const std::string& value) {
  const std::string published = kPublishedSandboxBase;
  const std::string v = text::strip_trailing(value, '/');
  const auto parts = url::split_url(v);
  // The search for "?" and "#" in the text adds to the tests on the parts: an address ending in a
  // bare "?" has an empty query, yet a path appended to it would land in the query.
  if (!parts || !parts->has_netloc || parts->username() || !parts->query.empty() ||
      !parts->fragment.empty() || v.find_first_of("?#") != std::string::npos) {
    return published;
  }
  const std::string host = parts->hostname();
  if (host.empty()) return published;
  if (parts->scheme == "https") return v;
  // The host must match whole, so a name that merely begins with localhost falls through to the
  // published address. The port is not examined, so a test authority may listen on one of its own.
  if (parts->scheme == "http" && (host == "127.0.0.1" || host == "localhost" || host == "::1")) return v;
  return published;
}

ServerConfig ServerConfig::load(const platform::Environment& env, const fs::path& program_folder) {
  ServerConfig c;
  c.env = env;
  // 1. The program folder.
  c.BASE = fs::absolute(program_folder).lexically_normal();
  // A folder given as "/srv/app/" keeps its trailing separator after normalising and so has no
  // file name; parent_path then gives "/srv/app".
  if (!c.BASE.has_filename()) c.BASE = c.BASE.parent_path();
  // 2. Run profile, web folder and database.
  c.TAVEK_RUN_PROFILE = text::ascii_lower(text_setting(env, "TAVEK_RUN_PROFILE", "normal"));
  if (c.TAVEK_RUN_PROFILE.empty()) c.TAVEK_RUN_PROFILE = "normal";
  c.WEB = c.BASE / program_files::WEB;
  // Only the exact profile subscription_test, after lowering, selects the test database; an
  // unknown profile name runs on the normal one.
  c.DB_PATH = c.BASE / (c.TAVEK_RUN_PROFILE == "subscription_test" ? program_files::TEST_DB
                                                                   : program_files::NORMAL_DB);
  // 3. Listener settings; a malformed port stops here, before the instance id is touched.
  c.HOST = text_setting(env, "TAVEK_HOST", "127.0.0.1");
  c.PORT = whole_number(env, "TAVEK_PORT", "8765");
  c.NETWORK_MODE = text::ascii_lower(text_setting(env, "TAVEK_NETWORK_MODE", "local"));
  // 4. Identity files.
  c.OWNER_AUTH_FILE = c.BASE / program_files::OWNER_AUTH;
  c.OWNER_AUTH_BACKUP_DIR = c.BASE / program_files::OWNER_AUTH_BACKUPS;
  c.INSTANCE_FILE = c.BASE / program_files::INSTANCE_ID;
  c.INSTANCE_ID = instance_id::current_instance_id(c.INSTANCE_FILE);
  // 5. Owner key, public address and the other fixed paths.
  c.ADMIN_KEY = text_setting_keep_empty(env, "TAVEK_ADMIN_KEY", "");
  c.ADMIN_KEY_HASH_ENV = text_setting_keep_empty(env, "TAVEK_ADMIN_KEY_HASH", "");
  // A hash from the environment wins, and the owner file is then not read at all.
  c.initial_admin_key_hash =
      !c.ADMIN_KEY_HASH_ENV.empty() ? c.ADMIN_KEY_HASH_ENV : read_owner_auth_hash(c.OWNER_AUTH_FILE);
  c.PUBLIC_URL = text_setting_keep_empty(env, "TAVEK_PUBLIC_URL", "");
  c.REMOTE_ACCESS_FILE = c.BASE / program_files::REMOTE_ACCESS;
  c.ERROR_LOG = c.BASE / program_files::ERROR_LOG;
  c.SECURITY_KEY_FILE = c.BASE / program_files::SECURITY_KEY;
  c.MOBILE_ACCESS_FILE = c.BASE / program_files::MOBILE_ACCESS;
  c.QA_SNAPSHOT_DIR = c.BASE / program_files::QA_SNAPSHOTS;
  c.QA_PREFLIGHT_MARKER = c.BASE / program_files::QA_PREFLIGHT_MARKER;
  // 6. Numbers with a lower limit only.
  c.PBKDF2_ITERATIONS = at_least(whole_number(env, "TAVEK_PBKDF2_ITERATIONS", "210000"), 120000);
  c.MAX_BODY_BYTES = at_least(whole_number(env, "TAVEK_MAX_BODY_BYTES", "67108864"), 1048576);
  // Values below the limit are raised, not refused: 0 and 1 both become 3 here, while 50 stays.
  c.LOGIN_MAX_FAILURES = at_least(whole_number(env, "TAVEK_LOGIN_MAX_FAILURES", "5"), 3);
  c.LOGIN_WINDOW_SECONDS = at_least(whole_number(env, "TAVEK_LOGIN_WINDOW_SECONDS", "600"), 60);
  c.LOGIN_LOCK_SECONDS = at_least(whole_number(env, "TAVEK_LOGIN_LOCK_SECONDS", "600"), 60);
  c.HEADER_TIMEOUT_SECONDS = at_least(whole_number(env, "TAVEK_HEADER_TIMEOUT_SECONDS", "20"), 1);
  c.BODY_MIN_BYTES_PER_SECOND = at_least(whole_number(env, "TAVEK_BODY_MIN_BYTES_PER_SECOND", "4096"), 1);
  c.MAX_CONNECTIONS = at_least(whole_number(env, "TAVEK_MAX_CONNECTIONS", "1024"), 16);
  c.MAX_CONNECTIONS_PER_ADDRESS = at_least(whole_number(env, "TAVEK_MAX_CONNECTIONS_PER_ADDRESS", "32"), 1);
  c.LOCAL_CONNECTION_RESERVE = at_least(whole_number(env, "TAVEK_LOCAL_CONNECTION_RESERVE", "128"), 8);
  c.REQUEST_MEMORY_MB = at_least(whole_number(env, "TAVEK_REQUEST_MEMORY_MB", "1024"), 4);
  // 7. E-invoicing paths.
  c.ZATCA_SANDBOX_DIR = c.BASE / program_files::ZATCA_SANDBOX;
  c.ZATCA_PRODUCTION_DIR = c.BASE / program_files::ZATCA_PRODUCTION;
  c.ZATCA_SDK_DIR = c.BASE / program_files::ZATCA_SDK;
  c.ZATCA_SANDBOX_BASE =
      detail::zatca_sandbox_base(text_setting_keep_empty(env, "TAVEK_ZATCA_SANDBOX_BASE", ""));
  c.ZATCA_CA_FILE = text_setting_keep_empty(env, "TAVEK_ZATCA_CA_FILE", "");
  // 8. Gateway and portals, then the two-sided clamps.
  c.TECH_GATEWAY_URL = text::strip_trailing(text_setting_keep_empty(env, "TAVEK_TECH_GATEWAY_URL", ""), '/');
  c.TECH_GATEWAY_CA_FILE = text_setting_keep_empty(env, "TAVEK_TECH_GATEWAY_CA_FILE", "");
  const std::string host = kPortalHost;
  // Setting a portal variable to an empty text leaves that portal empty; the default built from
  // host serves only an unset variable.
  c.TECH_PUBLIC_PORTAL = text_setting_keep_empty(env, "TAVEK_TECH_PUBLIC_PORTAL", host + "/technician");
  c.INSTITUTION_PUBLIC_PORTAL =
      text_setting_keep_empty(env, "TAVEK_INSTITUTION_PUBLIC_PORTAL", host + "/institution-mobile");
  c.OWNER_PUBLIC_PORTAL = text_setting_keep_empty(env, "TAVEK_OWNER_PUBLIC_PORTAL", host + "/owner-mobile");
  c.TECH_GATEWAY_POLL_SECONDS = clamp_both(whole_number(env, "TAVEK_TECH_GATEWAY_POLL_SECONDS", "8"), 4, 20);
  c.TECH_GATEWAY_MAX_INFLIGHT = clamp_both(whole_number(env, "TAVEK_TECH_GATEWAY_MAX_INFLIGHT", "24"), 6, 64);
  c.TECH_GATEWAY_LEGACY_ALERT_WAIT =
      clamp_both(whole_number(env, "TAVEK_TECH_GATEWAY_LEGACY_ALERT_WAIT", "4"), 1, 8);
  return c;
}

ServerConfig ServerConfig::from_process() {
  return load(platform::current_environment(), platform::program_folder());
}

std::string ServerConfig::env_value(const std::string& name) const { return platform::env_value(env, name); }

const ServerConfig& config() {
  // Acquire pairs with the release store in install_config, so a reader that sees the pointer also
  // sees the finished object behind it.
  const ServerConfig* c = g_config.load(std::memory_order_acquire);
  if (!c) throw std::logic_error("server configuration not installed");
  return *c;
}

void install_config(ServerConfig cfg) {
  auto fresh = std::make_unique<const ServerConfig>(std::move(cfg));
  {
    std::lock_guard<std::mutex> guard(g_config_mutex);
    g_config.store(fresh.get(), std::memory_order_release);
    g_config_owners.push_back(std::move(fresh));
  }
  // Runs after the swap and outside the lock, so whatever it reads through config() is already the
  // new configuration.
  reset_run_time_state();
}

bool config_installed() { return g_config.load(std::memory_order_acquire) != nullptr; }

}  // namespace tavek::server
