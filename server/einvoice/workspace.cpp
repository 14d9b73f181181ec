/*
 * Creates a tenant's sandbox folder with owner-only access and registers that function as the
 * workspace hook of the store migrations. The path comes from the configuration at each call, and
 * a folder that cannot be made ends in a filesystem_error.
 */
#include "server/einvoice/workspace.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "server/config.h"
#include "server/store/migrations.h"

namespace tavek::einvoice {

namespace detail {

namespace fs = std::filesystem;

namespace {

// Folders are made owner-only from the start rather than opened up by the umask and closed later.
void make_private_folders(const fs::path& dir) {
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    std::error_code ec;
    if (fs::is_directory(partial, ec)) continue;
    // Losing a race to another creator is no error, hence EEXIST; whether the result really is a
    // folder is settled by the check after the loop.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      throw fs::filesystem_error("cannot create the e-invoicing work folder", partial,
                                 std::error_code(errno, std::generic_category()));
    }
  }
  if (!fs::is_directory(dir)) {
    throw fs::filesystem_error("the e-invoicing work folder is not a folder", dir,
                               std::make_error_code(std::errc::not_a_directory));
  }
}

}  // namespace

fs::path zatca_workspace(std::int64_t tenant_id) {
  const fs::path dir = server::config().ZATCA_SANDBOX_DIR / ("tenant_" + std::to_string(tenant_id));
  make_private_folders(dir);
  std::error_code ignored;
  // Needed for a tenant folder that existed before, which the loop above leaves with its old mode.
  // A failure here is ignored and the path is still returned.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ignored);
  return dir;
}

}  // namespace detail

void install_workspace_hook() { store::migration_hooks().zatca_workspace = detail::zatca_workspace; }

}  // namespace tavek::einvoice
