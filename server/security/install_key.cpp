#include "server/security/install_key.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "server/config.h"

namespace tavek::security {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeyFileBytes = 32;

std::mutex g_fill_mutex;
std::atomic<const std::string*> g_cache{nullptr};
// Every key ever cached stays alive, so a reader that loaded the pointer just before a test reset
// never sees freed memory.
std::vector<std::unique_ptr<const std::string>> g_cached_keys;

std::string describe(const fs::path& path) { return "install key file " + path.string(); }

// A name beside the key file that nothing else uses, for a short key file kept for inspection.
fs::path aside_name(const fs::path& key_file) {
  std::tm tm = clock::local_tm(clock::now());
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%S", &tm);
  const std::string base = key_file.filename().string() + ".invalid-" + stamp;
  fs::path candidate = key_file.parent_path() / base;
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = key_file.parent_path() / (base + "-" + std::to_string(n));
  }
  return candidate;
}

std::string new_key_file(const fs::path& key_file) {
  std::string bytes = crypto::random_bytes(kKeyFileBytes);
  try {
    files::atomic_write(key_file, bytes, files::kOwnerOnly);
  } catch (const std::exception& e) {
    throw SecurityKeyError(describe(key_file) + " cannot be written (" + e.what() +
                           "); start-up stopped so that no signature is made under a key that would be lost");
  }
  return bytes;
}

// The bytes the key is derived from: the existing key file, or a new one.
std::string key_file_bytes(const fs::path& key_file) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(key_file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw SecurityKeyError(describe(key_file) + " cannot be examined (" + ec.message() + ")");
  }
  if (!fs::exists(st)) return new_key_file(key_file);

  std::optional<std::string> bytes = files::read(key_file);
  if (!bytes) {
    throw SecurityKeyError(describe(key_file) +
                           " exists but cannot be read; start-up stopped so that the key is not replaced and "
                           "earlier backups and signed documents keep verifying");
  }
  if (bytes->size() >= kKeyFileBytes) return *bytes;

  // Too short to be a key this system wrote; keep it for inspection instead of overwriting it.
  const fs::path aside = aside_name(key_file);
  fs::rename(key_file, aside, ec);
  if (ec) {
    throw SecurityKeyError(describe(key_file) + " is shorter than 32 bytes and cannot be moved aside to " +
                           aside.string() + " (" + ec.message() + ")");
  }
  return new_key_file(key_file);
}

std::string settle_key() {
  const server::ServerConfig& cfg = server::config();
  const std::string passphrase = text::trim(cfg.env_value("TAVEK_SECURITY_KEY"));
  if (!passphrase.empty()) return crypto::sha256(passphrase);
  return crypto::sha256(key_file_bytes(cfg.SECURITY_KEY_FILE));
}

}  // namespace

std::string security_key() {
  if (const std::string* key = g_cache.load(std::memory_order_acquire)) return *key;
  std::lock_guard<std::mutex> guard(g_fill_mutex);
  if (const std::string* key = g_cache.load(std::memory_order_acquire)) return *key;
  auto fresh = std::make_unique<const std::string>(settle_key());
  const std::string* raw = fresh.get();
  g_cached_keys.push_back(std::move(fresh));
  g_cache.store(raw, std::memory_order_release);
  return *raw;
}

void reset_security_key_cache() {
  std::lock_guard<std::mutex> guard(g_fill_mutex);
  g_cache.store(nullptr, std::memory_order_release);
}

}  // namespace tavek::security
