#pragma once
// Protection of local secrets (e-invoicing tokens, secrets and private keys) bound to the user
// account the server runs under. The stored form is "DPAPI:" + Base64 of an AES-256-GCM blob sealed
// with a 32-byte key that only this user can read, kept in $XDG_CONFIG_HOME/tavekpro/ (folder 0700,
// key 0600). A blob sealed under another user's key, or another machine's, simply does not open.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text.h"

namespace tavek::platform {

// The folder of the per-user key: the override when one is set, else $XDG_CONFIG_HOME/tavekpro when
// that variable is an absolute path, else ~/.config/tavekpro.
std::filesystem::path local_secret_key_dir();
// Points the key folder elsewhere for the whole process (tests keep their key inside their own
// temporary folder); no value restores the default.
void set_local_secret_key_dir(std::optional<std::filesystem::path> dir);

// "" for a blank value, else "DPAPI:" + Base64 of the sealed UTF-8 bytes. The key folder and key are
// created on first use. Throws ValueError "تعذر حماية بيانات اعتماد ZATCA محليًا عبر Windows DPAPI: "
// followed by the reason when the key is unusable (wrong owner, readable by others, cannot be made)
// or sealing fails.
std::string protect_local_secret(const Json& value);

// The secret of a stored value: "DPAPI:" blobs are opened with the user's key, "DEV64:" values are
// Base64 of clear UTF-8, any other text is a legacy clear value returned unchanged. Never throws: a
// value that cannot be read back (bad Base64, foreign or damaged blob, no usable key, bytes that are
// not UTF-8) gives "".
std::string unprotect_local_secret(const Json& value);

}  // namespace tavek::platform
