/*
 * Creates the tenant work folders, rewrites work files only when they differ and reads a tenant's
 * stored private key. zatca_workspace builds the path from the configuration and has
 * make_private_folders create it. zatca_refresh_work_file asks holds_exactly first and replaces
 * the file on any doubt, so a failed check costs a write and never keeps a stale file.
 */
#include "server/einvoice/toolchain/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/local_secret.h"
#include "server/config.h"
#include "server/store/migrations.h"

namespace tavek::einvoice {

namespace fs = std::filesystem;

// Folders are made owner-only from the start rather than opened up by the umask and closed later.
void detail::make_private_folders(const fs::path& dir) {
  fs::path partial;
  // Grows the path one part at a time: for /a/b it tests /, then /a, then /a/b. Existing folders
  // keep their mode.
  for (const fs::path& part : dir) {
    partial /= part;
    std::error_code ec;
    if (fs::is_directory(partial, ec)) continue;
    // EEXIST is accepted because another process may have made the folder since the test above. If
    // a plain file stands there instead, a later mkdir or the final check throws.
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

fs::path zatca_workspace(std::int64_t tenant_id) {
  const fs::path dir = server::config().ZATCA_SANDBOX_DIR / ("tenant_" + std::to_string(tenant_id));
  detail::make_private_folders(dir);
  std::error_code ignored;
  // mkdir sets the mode only on folders it creates, so this closes a tenant folder that already
  // existed with wider bits. Parents are not changed.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ignored);
  return dir;
}

namespace {

bool holds_exactly(const fs::path& path, std::string_view data, mode_t mode) {
  // Not through a link, and without waiting on a pipe that might stand there.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // The checks use the open descriptor, so they describe the same file that is read below. The
  // mask 07777 includes the set-id and sticky bits, and a size mismatch ends the test before any
  // byte is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      (st.st_mode & 07777) != mode || static_cast<std::uintmax_t>(st.st_size) != data.size())
    return false;
  char buf[16384];
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return at == data.size();
    const auto got = static_cast<std::size_t>(n);
    // The length test comes first so that a file that grew after fstat cannot make memcmp read
    // past the end of data.
    if (got > data.size() - at || std::memcmp(buf, data.data() + at, got) != 0) return false;
    at += got;
  }
}

}  // namespace

void zatca_refresh_work_file(const fs::path& path, std::string_view data, mode_t mode) {
  if (!holds_exactly(path, data, mode)) files::replace_work_file(path, data, mode);
}

std::string zatca_private_key_text(store::Connection& c, std::int64_t tenant_id) {
  const auto row = c.query_one("SELECT private_key_protected FROM zatca_security_profiles WHERE tenant_id=?",
                               Json::array({tenant_id}));
  if (!row) return "";
  const Json& stored = row->at("private_key_protected");
  if (!stored.is_string() || stored.get_ref<const std::string&>().empty()) return "";
  std::string pem = platform::unprotect_local_secret(stored);
  // "BEGIN ENCRYPTED PRIVATE KEY" does not hold "BEGIN PRIVATE KEY": an encrypted key is no key here.
  const bool is_key = pem.find("BEGIN EC PRIVATE KEY") != std::string::npos ||
                      pem.find("BEGIN PRIVATE KEY") != std::string::npos;
  return is_key ? pem : std::string();
}

// Only the function is stored; the sandbox folder is read from the configuration when the hook
// runs.
void install_workspace_hook() { store::migration_hooks().zatca_workspace = zatca_workspace; }

}  // namespace tavek::einvoice
