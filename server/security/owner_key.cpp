#include "server/security/owner_key.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/owner_auth_file.h"
#include "server/run_time_state.h"
#include "server/security/secrets.h"

namespace tavek::security {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeptBackups = 5;
constexpr const char* kBackupPrefix = "owner_auth_";
constexpr const char* kBackupSuffix = ".bak";

// Serialises key changes and the re-read of the stored hash, so that the hash in use always matches
// what the file holds after the latest change.
std::mutex& owner_key_mutex() {
  static std::mutex m;
  return m;
}

struct HashInUse {
  std::mutex m;
  std::optional<std::string> replaced;  // none: the configuration's own
};

HashInUse& hash_in_use() {
  static server::RunTimeState<HashInUse> state([](HashInUse& h) {
    std::lock_guard<std::mutex> guard(h.m);
    h.replaced.reset();
  });
  return state.get();
}

// owner_auth_YYYYMMDD_HHMMSS_ffffff.bak from the local time of the copy.
std::string backup_name(double now) {
  const double whole = std::floor(now);
  const long micros = std::clamp(static_cast<long>((now - whole) * 1e6), 0L, 999999L);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%s_%06ld%s", kBackupPrefix, clock::file_stamp(whole).c_str(), micros,
                kBackupSuffix);
  return buf;
}

bool is_backup_name(const std::string& name) {
  const std::string_view prefix = kBackupPrefix;
  const std::string_view suffix = kBackupSuffix;
  return name.size() >= prefix.size() + suffix.size() && text::starts_with(name, prefix) &&
         text::ends_with(name, suffix);
}

// Newest first by modification time; equal times by name, which carries the time of the copy.
void prune_backups(const fs::path& folder) {
  struct Entry {
    fs::file_time_type mtime;
    std::string name;
  };
  std::vector<Entry> entries;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (!is_backup_name(name) || !e.is_regular_file()) continue;
    entries.push_back({e.last_write_time(), name});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.mtime != b.mtime) return a.mtime > b.mtime;
    return a.name > b.name;
  });
  for (std::size_t i = kKeptBackups; i < entries.size(); ++i) {
    std::error_code ignored;
    fs::remove(folder / entries[i].name, ignored);
  }
}

}  // namespace

std::string admin_key_hash() {
  HashInUse& h = hash_in_use();
  std::lock_guard<std::mutex> guard(h.m);
  if (h.replaced) return *h.replaced;
  return server::config_installed() ? server::config().initial_admin_key_hash : std::string();
}

void set_admin_key_hash(std::string value) {
  HashInUse& h = hash_in_use();
  std::lock_guard<std::mutex> guard(h.m);
  h.replaced = std::move(value);
}

bool admin_key_ok(const Json& value) {
  const std::string submitted = value::text_or_empty(value);
  const auto& cfg = server::config();
  std::string hash;
  if (cfg.ADMIN_KEY_HASH_ENV.empty()) {
    std::lock_guard<std::mutex> guard(owner_key_mutex());
    hash = server::read_owner_auth_hash(cfg.OWNER_AUTH_FILE);
    set_admin_key_hash(hash);
  } else {
    hash = admin_key_hash();
  }
  if (!hash.empty()) return verify_secret(submitted, hash);
  if (cfg.ADMIN_KEY.empty()) return false;
  return text::constant_time_equal(submitted, cfg.ADMIN_KEY);
}

std::string new_owner_key_refusal(std::string_view new_key, std::string_view confirm_key) {
  const std::size_t length = text::length(new_key);
  if (length < 12) return "مفتاح المالك الجديد يجب ألا يقل عن 12 خانة";
  if (length > 256) return "مفتاح المالك الجديد طويل جدًا";
  if (!text::constant_time_equal(new_key, confirm_key)) return "تأكيد مفتاح المالك الجديد غير مطابق";
  return {};
}

namespace detail {

std::string owner_auth_backup() noexcept {
  try {
    const auto& cfg = server::config();
    std::error_code ec;
    if (!fs::exists(cfg.OWNER_AUTH_FILE, ec)) return {};
    fs::create_directories(cfg.OWNER_AUTH_BACKUP_DIR);

    struct stat st {};
    if (::stat(cfg.OWNER_AUTH_FILE.c_str(), &st) != 0) return {};
    const std::optional<std::string> bytes = files::read(cfg.OWNER_AUTH_FILE);
    if (!bytes) return {};
    const std::string name = backup_name(clock::now());
    const fs::path target = cfg.OWNER_AUTH_BACKUP_DIR / name;
    // Written with the source's permission bits from the start: a copy of the hash is never wider
    // than the file it copies.
    files::atomic_write(target, *bytes, st.st_mode & 07777);
    // The copy keeps the copied file's times, so the newest backup is the most recently written key.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) return {};

    prune_backups(cfg.OWNER_AUTH_BACKUP_DIR);
    return name;
  } catch (...) {
    return {};
  }
}

}  // namespace detail

std::string write_owner_auth_hash(const Json& value) {
  const std::string hash = text::trim(value::text_or_empty(value));
  if (!text::starts_with(hash, server::kHashedSecretPrefix))
    throw ValueError("صيغة مفتاح المالك المشفر غير صحيحة");
  std::lock_guard<std::mutex> guard(owner_key_mutex());
  const std::string backup = detail::owner_auth_backup();
  // A unique temporary file, owner-only from its creation, renamed over the key file.
  files::atomic_write(server::config().OWNER_AUTH_FILE, hash, files::kOwnerOnly);
  set_admin_key_hash(hash);
  return backup;
}

}  // namespace tavek::security
