#pragma once
// The installation's identity files: the instance id and the stored owner key hash.
#include <filesystem>
#include <string>

namespace tavek::server {

// The stored instance id (any text of at least 24 characters after trimming), or a new one of 40
// lowercase hex characters written through the atomic replace. Never fails: a new id that cannot be
// stored is still returned.
std::string current_instance_id(const std::filesystem::path& instance_file);

namespace detail {
// The owner key file's trimmed text when it is a hashed secret, else "". Never fails.
std::string read_owner_auth_hash(const std::filesystem::path& owner_auth_file);
// The same for the configured file.
std::string read_owner_auth_hash();
}  // namespace detail

}  // namespace tavek::server
