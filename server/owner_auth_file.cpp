#include "server/owner_auth_file.h"

#include "base/files.h"
#include "base/text.h"
#include "server/config.h"

namespace tavek::server {

namespace {
// The file's text trimmed, or "" when it is missing, unreadable or not valid UTF-8.
std::string read_trimmed_text(const std::filesystem::path& path) {
  auto raw = files::read(path);
  if (!raw || !text::is_valid_utf8(*raw)) return {};
  return text::trim(*raw);
}
}  // namespace

std::string read_owner_auth_hash(const std::filesystem::path& owner_auth_file) {
  std::string stored = read_trimmed_text(owner_auth_file);
  return text::starts_with(stored, kHashedSecretPrefix) ? stored : std::string();
}

std::string read_owner_auth_hash() { return read_owner_auth_hash(config().OWNER_AUTH_FILE); }
}  // namespace tavek::server
