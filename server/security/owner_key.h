#pragma once
// The owner key: the one secret that opens the owner console. Its hash may be fixed from the
// environment or stored in the program folder; a plain key from the environment is the last resort.
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace tavek::security {

// ADMIN_KEY_HASH: the owner key hash in use. It is the one the configuration settled at start
// (ServerConfig::initial_admin_key_hash, "" before any is installed) until it is replaced whole: by
// a check that re-reads the owner key file, a new owner key, or the owner key carried over from an
// earlier installation. A newly installed configuration starts from its own again.
std::string admin_key_hash();
void set_admin_key_hash(std::string value);

// Whether the submitted value (its text, untrimmed) is the owner key. Without a hash from the
// environment the owner key file is read again on every call, so a file put in place or spoiled
// since the last call takes effect at once.
bool admin_key_ok(const Json& value);

// The first refusal of a new owner key and its confirmation, both already normalised (12 to 256
// characters, the confirmation equal, compared in constant time); "" when the key is acceptable.
std::string new_owner_key_refusal(std::string_view new_key, std::string_view confirm_key);

// Stores a new owner key hash (trimmed) as the owner key file and makes it the hash in use. Returns
// the file name of the backup taken of the previous file, "" when none was taken. Throws ValueError
// for text that is not a hashed secret (nothing written), and the file error when the new file
// cannot be written (the old file and hash stay in force). Concurrent calls are serialised.
std::string write_owner_auth_hash(const Json& value);

namespace detail {

// Copies the present owner key file into the backup folder (keeping its modification time and
// permission bits) and keeps the five newest backups. Returns the new backup's file name, or "" when
// there was no file or the backup failed. Never throws.
std::string owner_auth_backup() noexcept;

}  // namespace detail

}  // namespace tavek::security
