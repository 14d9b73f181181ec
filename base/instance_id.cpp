#include "base/instance_id.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"

namespace tavek::instance_id {

namespace {

constexpr std::size_t kMinLength = 24;

// The stored identity, or "" when the file is missing, unreadable, not UTF-8 or too short.
std::string stored_identity(const std::filesystem::path& path) {
  auto raw = files::read(path);
  if (!raw || !text::is_valid_utf8(*raw)) return {};
  std::string id = text::trim(*raw);
  return text::length(id) >= kMinLength ? id : std::string();
}

}  // namespace

std::string current_instance_id(const std::filesystem::path& instance_file) {
  if (std::string stored = stored_identity(instance_file); !stored.empty()) return stored;
  std::string fresh;
  try {
    fresh = encoding::hex_encode(crypto::random_bytes(20));
  } catch (...) {
    return stored_identity(instance_file);
  }
  if (files::try_atomic_write(instance_file, fresh)) return fresh;
  std::string again = stored_identity(instance_file);
  return again.empty() ? fresh : again;
}

}  // namespace tavek::instance_id
