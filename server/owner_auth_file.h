#pragma once
// The owner key hash stored in the owner key file (the instance id is base/instance_id.h).
#include <filesystem>
#include <string>

namespace tavek::server {

// How the stored form of every hashed secret begins (server/security/secrets.h gives the whole
// form); here because the owner key file is read below the security library.
inline constexpr const char* kHashedSecretPrefix = "pbkdf2_sha256$";

// The owner key file's trimmed text when it is a hashed secret, else "". Never fails.
std::string read_owner_auth_hash(const std::filesystem::path& owner_auth_file);

// The same for the configured file.
std::string read_owner_auth_hash();

}  // namespace tavek::server
