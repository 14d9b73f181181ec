#include "server/instance.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "server/config.h"

namespace tavek::server {

namespace {
constexpr std::size_t kMinInstanceIdLength = 24;
constexpr const char* kHashedSecretPrefix = "pbkdf2_sha256$";

// The file's text trimmed, or "" when it is missing, unreadable or not valid UTF-8.
std::string read_trimmed_text(const std::filesystem::path& path) {
  auto raw = files::read(path);
  if (!raw || !text::is_valid_utf8(*raw)) return {};
  return text::trim(*raw);
}
}  // namespace

std::string current_instance_id(const std::filesystem::path& instance_file) {
  std::string stored = read_trimmed_text(instance_file);
  if (text::length(stored) >= kMinInstanceIdLength) return stored;
  std::string fresh;
  try {
    fresh = encoding::hex_encode(crypto::random_bytes(20));
  } catch (...) {
    return {};
  }
  files::try_atomic_write(instance_file, fresh);
  return fresh;
}

namespace detail {

std::string read_owner_auth_hash(const std::filesystem::path& owner_auth_file) {
  std::string stored = read_trimmed_text(owner_auth_file);
  return text::starts_with(stored, kHashedSecretPrefix) ? stored : std::string();
}

std::string read_owner_auth_hash() { return read_owner_auth_hash(config().OWNER_AUTH_FILE); }

}  // namespace detail
}  // namespace tavek::server
