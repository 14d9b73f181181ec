#pragma once
// Per-tenant work folders of the e-invoicing sandbox, kept closed to other users because they hold
// requests, certificates and, in databases of earlier versions, private keys.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.h"
#include "server/store/db.h"

namespace tavek::einvoice {

// Hands init_db the sandbox work folders, where earlier versions kept private keys as files. Called
// once before init_db.
void install_workspace_hook();

// ZATCA_SANDBOX_DIR/tenant_<id>, created with its parents when missing and set owner-only (a failure
// to set the bits is ignored). Throws std::filesystem::filesystem_error when it cannot be created.
std::filesystem::path zatca_workspace(std::int64_t tenant_id);

namespace detail {

// Creates the folder and its missing parents, each owner-only from its creation. Throws
// std::filesystem::filesystem_error when a part cannot be made or is no folder.
void make_private_folders(const std::filesystem::path& dir);

}  // namespace detail

// files::replace_work_file, unless the file already holds exactly these bytes with this mode, as a
// regular file of this user with no other name: most runs of a tenant write the same certificate
// and configuration again, and making a file costs more than reading one.
void zatca_refresh_work_file(const std::filesystem::path& path, std::string_view data,
                             mode_t mode = files::kOwnerOnly);

// The tenant's sandbox private key as PEM text, as the stored value opens (a legacy clear PEM is
// used as it is), or "" when there is no usable key: no row, an empty column, a value this user
// cannot open, or a text without the begin marker of an EC or unencrypted PKCS #8 private key.
// Only reads: a tenant without a profile row keeps having none.
std::string zatca_private_key_text(store::Connection& c, std::int64_t tenant_id);

}  // namespace tavek::einvoice
