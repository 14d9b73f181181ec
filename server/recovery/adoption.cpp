#include "server/recovery/adoption.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/network/network_settings.h"
#include "server/owner_auth_file.h"
#include "server/program_files.h"
#include "server/recovery/carry_files.h"
#include "server/recovery/db_summary.h"
#include "server/recovery/earlier_installs.h"
#include "server/recovery/sparse_recovery.h"
#include "server/security/owner_key.h"

namespace tavek::recovery {

namespace fs = std::filesystem;

namespace {

using server::program_files::OWNER_AUTH;
using server::program_files::REMOTE_ACCESS;
using server::program_files::SECURITY_KEY;
constexpr const char* kMarkerName = ".tavek_upgrade_source.json";
constexpr int kKeyScoreLimit = 30;

double modification_time(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), p.string());
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Files of another installation count only on the same terms as its database: regular, this
// user's, and writable by nobody else. Anyone else able to plant an owner key hash beside a
// program folder would otherwise choose the owner key of this one.
bool usable(const fs::path& p) { return detail::foreign_file_usable(p); }

// The owner key hash a file holds, trimmed; none when it is not UTF-8 text in the stored form.
std::optional<std::string> owner_hash_in(const fs::path& file) {
  std::string hash = server::read_owner_auth_hash(file);
  if (hash.empty()) return std::nullopt;
  return hash;
}

std::optional<AdoptionCandidate> gather(const fs::path& db) {
  const std::optional<std::int64_t> quality = detail::candidate_db_quality(db);
  if (!quality) return std::nullopt;
  const fs::path folder = db.parent_path();
  AdoptionCandidate c;
  c.quality = *quality;
  try {
    const fs::path owner = folder / OWNER_AUTH;
    if (usable(owner) && owner_hash_in(owner)) {
      const double time = modification_time(owner);
      c.completeness += 1;
      c.owner_hash_time = time;
    }
  } catch (const std::exception&) {
    // An owner key hash that cannot be read or dated counts as none; the database stays a candidate.
  }
  const fs::path key = folder / SECURITY_KEY;
  if (usable(key) && !detail::read_security_key_bytes(key).empty()) c.completeness += 1;
  c.priority = detail::upgrade_source_priority(db);
  c.db_time = modification_time(db);
  c.path = db;
  return c;
}

// An empty file that is owner-only from its creation, for SQLite to copy into: the adopted data
// never lies readable to others, whatever the umask.
void create_private_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + p.string());
  ::close(fd);
}

void require_quick_check_ok(const fs::path& db_path) {
  SQLite::Database db = detail::connect_ro(db_path);
  SQLite::Statement q(db, "PRAGMA quick_check");
  const std::string verdict = q.executeStep() ? q.getColumn(0).getString() : "unknown";
  if (verdict != "ok") throw std::runtime_error("the copied database failed its quick check: " + verdict);
}

// The key file of all candidate folders that verifies the most of the copy's newest backups; of
// equals the source folder's own, then the first found. None when no folder holds a usable one.
std::optional<fs::path> best_key_file(const fs::path& source,
                                      const std::vector<AdoptionCandidate>& candidates,
                                      const fs::path& copy) {
  std::vector<fs::path> key_paths;
  std::set<std::string> retained;
  auto consider = [&](const fs::path& db) {
    const fs::path key = db.parent_path() / SECURITY_KEY;
    if (!fs::is_regular_file(key) || !usable(key)) return;
    if (retained.count(fs::canonical(key).string())) return;
    if (detail::read_security_key_bytes(key).empty()) return;
    retained.insert(fs::canonical(key).string());
    key_paths.push_back(key);
  };
  consider(source);
  for (const AdoptionCandidate& c : candidates) consider(c.path);
  if (key_paths.empty()) return std::nullopt;

  std::size_t best = 0;
  int best_score = -1;
  for (std::size_t i = 0; i < key_paths.size(); ++i) {
    const int score = detail::security_key_backup_match_count(copy, key_paths[i], kKeyScoreLimit);
    if (score > best_score) {
      best = i;
      best_score = score;
    }
  }
  return key_paths[best];
}

void carry_owner_key_hash(const fs::path& source_folder) {
  const server::ServerConfig& cfg = server::config();
  const fs::path owner = source_folder / OWNER_AUTH;
  if (!fs::is_regular_file(owner) || !usable(owner)) return;
  const std::optional<std::string> hash = owner_hash_in(owner);
  if (!hash) return;
  const bool copied = detail::atomic_copy_text(owner, cfg.OWNER_AUTH_FILE, [](const std::string& text) {
    return text::starts_with(text, server::kHashedSecretPrefix);
  });
  // An owner key hash given through the environment keeps precedence.
  if (copied && cfg.ADMIN_KEY_HASH_ENV.empty()) security::set_admin_key_hash(*hash);
}

// Only the address is taken over; true when it was.
bool carry_public_url(const fs::path& source_folder) {
  const fs::path remote = source_folder / REMOTE_ACCESS;
  if (!fs::is_regular_file(remote) || !usable(remote)) return false;
  try {
    const std::optional<std::string> raw = files::read(remote);
    if (!raw) return false;
    const Json doc = json::parse(*raw);
    if (!doc.is_object()) return false;
    const std::string url =
        network::validate_public_url(doc.contains("publicUrl") ? doc["publicUrl"] : Json(""));
    if (url.empty()) return false;
    Json out = Json::object();
    out["publicUrl"] = url;
    out["updatedAt"] = server::now_iso();
    files::atomic_write(server::config().REMOTE_ACCESS_FILE, json::indented(out));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

fs::path with_suffix(const fs::path& p, const char* suffix) { return fs::path(p.string() + suffix); }

bool anything_at(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

// Puts the checked copy at DB_PATH without ever replacing a database that appeared there meanwhile.
void move_into_place(const fs::path& copy, const fs::path& db) {
  if (anything_at(db))
    throw std::runtime_error(db.string() + " appeared during the adoption and was left as it is");
  // Logs of an earlier file of that name would be applied to the copy at its first open.
  for (const char* suffix : server::program_files::DB_SIDE_SUFFIXES) fs::remove(with_suffix(db, suffix));
  if (::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, db.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) {
      // A file system without the exclusive rename: a hard link fails the same way on an existing name.
      e = ::link(copy.c_str(), db.c_str()) == 0 ? 0 : errno;
      if (e == 0) ::unlink(copy.c_str());
    }
    if (e == EEXIST)
      throw std::runtime_error(db.string() + " appeared during the adoption and was left as it is");
    if (e != 0) throw std::system_error(e, std::generic_category(), "cannot move the copy to " + db.string());
  }
  remove_with_side_files_quietly(copy);
  try {
    files::sync_folder(db.parent_path());
  } catch (const std::exception&) {
    // The rename is done; a folder that cannot be flushed keeps it all the same on a clean shutdown.
  }
}

void write_marker(const AdoptionCandidate& chosen, bool remote_access_migrated) noexcept {
  try {
    Json m = Json::object();
    m["version"] = "1.1.0";
    m["source"] = chosen.path.parent_path().string();
    m["sourceDb"] = chosen.path.string();
    m["sourcePriority"] = chosen.priority;
    m["bundleCompleteness"] = chosen.completeness;
    m["quality"] = chosen.quality;
    m["remoteAccessMigrated"] = remote_access_migrated;
    m["adoptedAt"] = server::now_iso();
    files::write_in_place(server::config().BASE / kMarkerName, json::indented(m));
  } catch (...) {
    // Nothing reads the marker back; the adoption stands without it.
  }
}

}  // namespace

fs::path adoption_temporary_path() {
  const fs::path& db = server::config().DB_PATH;
  return db.parent_path() / ("." + db.filename().string() + ".adopt_tmp");
}

std::optional<fs::path> adopt_previous_db_if_available(std::ostream& out, const AdoptionHooks& hooks) {
  const server::ServerConfig& cfg = server::config();
  if (cfg.TAVEK_RUN_PROFILE == "subscription_test") return std::nullopt;
  if (anything_at(cfg.DB_PATH)) return std::nullopt;

  std::vector<AdoptionCandidate> candidates;
  for (const fs::path& db : detail::nearby_upgrade_databases()) {
    try {
      if (std::optional<AdoptionCandidate> c = gather(db)) candidates.push_back(std::move(*c));
    } catch (const std::exception&) {
      // A candidate that cannot be examined is dropped without a word.
    }
  }
  if (candidates.empty()) return std::nullopt;
  const AdoptionCandidate* chosen = &candidates.front();
  for (const AdoptionCandidate& c : candidates)
    if (c.rank() > chosen->rank()) chosen = &c;

  const fs::path copy = adoption_temporary_path();
  const fs::path source_folder = chosen->path.parent_path();
  bool migrated = false;
  try {
    remove_with_side_files(copy);
    create_private_file(copy);
    if (hooks.copy_database) {
      hooks.copy_database(chosen->path, copy);
    } else {
      sqlite_backup(chosen->path, copy);
    }
    require_quick_check_ok(copy);
    // The key is carried before the database takes its place: a database at DB_PATH without its key
    // would get a fresh one, and its signed backups would never verify again.
    if (const std::optional<fs::path> key = best_key_file(chosen->path, candidates, copy)) {
      detail::atomic_copy_bytes(*key, cfg.SECURITY_KEY_FILE,
                                [](const std::string& bytes) { return bytes.size() >= 32; });
    }
    carry_owner_key_hash(source_folder);
    migrated = carry_public_url(source_folder);
    if (hooks.before_move) hooks.before_move();
    move_into_place(copy, cfg.DB_PATH);
  } catch (const std::exception& e) {
    remove_with_side_files_quietly(copy);
    out << "Upgrade: could not adopt previous state bundle: " << e.what() << "\n";
    out.flush();
    return std::nullopt;
  }
  write_marker(*chosen, migrated);
  out << "Upgrade: adopted trusted state bundle from " << chosen->path.string()
      << " (priority=" << chosen->priority << ", quality=" << chosen->quality << ")\n";
  out.flush();
  return chosen->path;
}

}  // namespace tavek::recovery
