#include "server/store/startup_safety.h"

#include <SQLiteCpp/Exception.h>

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/work_pool.h"
#include "platform/file_mode.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/program_files.h"
#include "server/store/open_connection.h"

namespace tavek::store {

namespace fs = std::filesystem;

namespace {

std::string snapshot_file_name() { return "tavek_before_v1.1.1_" + clock::file_stamp(clock::now()) + ".db"; }

std::string error_kind(const std::exception& e) {
  if (dynamic_cast<const SQLite::Exception*>(&e) != nullptr) return "DatabaseError";
  if (dynamic_cast<const std::system_error*>(&e) != nullptr) return "OSError";
  return "Error";
}

// A snapshot is copied under this name beside its own and renamed only once it is whole, so a start
// killed during the copy never leaves a broken database under a snapshot's name.
fs::path partial_name(const fs::path& snapshot) {
  return snapshot.parent_path() / ("." + snapshot.filename().string() + ".partial");
}

// What a start killed while copying leaves: the copy under its temporary name and SQLite's journal
// beside it. Snapshots themselves never match.
void remove_partial_snapshots(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code ignored;
    if (name.starts_with(".tavek_before_") && name.find(".partial") != std::string::npos &&
        fs::symlink_status(it->path(), ignored).type() == fs::file_type::regular) {
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace

std::optional<fs::path> create_preupgrade_snapshot() {
  const auto& cfg = server::config();
  if (!files::exists_quietly(cfg.DB_PATH) || files::exists_quietly(cfg.QA_PREFLIGHT_MARKER))
    return std::nullopt;
  std::optional<fs::path> partial;
  try {
    fs::create_directories(cfg.QA_SNAPSHOT_DIR);
    remove_partial_snapshots(cfg.QA_SNAPSHOT_DIR);
    const std::string name = snapshot_file_name();
    const fs::path target = cfg.QA_SNAPSHOT_DIR / name;
    partial = partial_name(target);
    backup_database(cfg.DB_PATH, *partial);
    files::sync_file(*partial);
    fs::rename(*partial, target);
    partial.reset();
    files::sync_folder(cfg.QA_SNAPSHOT_DIR);
    // Only its presence matters; nothing reads it back.
    Json marker = Json::object();
    marker["version"] = "1.1.0";
    marker["createdAt"] = server::now_iso();
    marker["file"] = name;
    files::write_in_place(cfg.QA_PREFLIGHT_MARKER, json::spaced(marker));
    return target;
  } catch (const std::exception& e) {
    if (partial) remove_partial_snapshots(cfg.QA_SNAPSHOT_DIR);
    detail::append_startup_error("QA pre-upgrade snapshot failed: " + error_kind(e) + ": " + e.what());
    return std::nullopt;
  }
}

namespace {

// A connection of the checks' own that reads the file through a map while it is in scope.
class FileMapped {
 public:
  explicit FileMapped(Connection& c) : c_(c) { c_.query(kWholeFileMapPragma); }
  FileMapped(const FileMapped&) = delete;
  FileMapped& operator=(const FileMapped&) = delete;
  ~FileMapped() {
    try {
      c_.query(kNoFileMapPragma);
    } catch (...) {
      // The handle keeps the map: a read through it is no less correct.
    }
  }

 private:
  Connection& c_;
};

}  // namespace

Json database_integrity_summary(Connection* c) {
  std::optional<Connection> own;
  std::optional<FileMapped> mapped;
  if (c == nullptr) {
    own.emplace(conn());
    c = &*own;
    mapped.emplace(*own);
  }
  // Each check is one whole pass over the file. Without the caller's connection the foreign-key
  // check runs beside the quick check, on a connection of its own; the quick check's failure still
  // comes first, and a second connection that cannot be had leaves the check to this one.
  std::optional<std::vector<Row>> violations;
  std::exception_ptr fk_error;
  work::Group group;
  if (own) {
    group.run([&] {
      std::optional<Connection> second;
      try {
        second.emplace(conn());
      } catch (const std::exception&) {
        return;
      }
      try {
        const FileMapped second_mapped(*second);
        violations = second->query("PRAGMA foreign_key_check");
      } catch (...) {
        fk_error = std::current_exception();
      }
    });
  }
  std::string quick = "unknown";
  if (const auto first = c->query_one("PRAGMA quick_check")) {
    if (!first->empty()) {
      const Json& v = first->begin().value();
      quick = v.is_string() ? v.get<std::string>() : json::compact(v);
    }
  }
  group.wait();
  if (fk_error) std::rethrow_exception(fk_error);
  if (!violations) violations = c->query("PRAGMA foreign_key_check");
  Json summary = Json::object();
  summary["quickCheck"] = quick;
  summary["foreignKeyErrors"] = static_cast<std::int64_t>(violations->size());
  return summary;
}

void narrow_data_files() {
  const auto& cfg = server::config();
  const fs::path& base = cfg.BASE;
  std::vector<fs::path> paths;
  for (const char* db : {server::program_files::NORMAL_DB, server::program_files::TEST_DB}) {
    paths.push_back(base / db);
    for (const char* side : server::program_files::DB_SIDE_SUFFIXES)
      paths.push_back(base / (std::string(db) + side));
  }
  for (const fs::path& p : {cfg.SECURITY_KEY_FILE, cfg.OWNER_AUTH_FILE, cfg.ERROR_LOG, cfg.INSTANCE_FILE})
    paths.push_back(p);
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == ".json" && p.filename() != server::program_files::TECH_GATEWAY) paths.push_back(p);
  }
  for (const fs::path& dir : {cfg.QA_SNAPSHOT_DIR, cfg.OWNER_AUTH_BACKUP_DIR}) {
    paths.push_back(dir);
    // Only a real folder is walked: a link in its place is left alone with everything behind it.
    if (fs::is_symlink(fs::symlink_status(dir, ec))) continue;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      paths.push_back(it->path());
  }
  for (const fs::path& p : paths) {
    std::string error;
    if (platform::narrow_to_owner(p, &error) == platform::NarrowResult::failed)
      detail::append_startup_error("Could not make " + p.string() + " owner-only: " + error);
  }
}

namespace detail {

void append_startup_error(std::string_view text) noexcept {
  try {
    files::append(server::config().ERROR_LOG, "[" + server::now_iso() + "] " + std::string(text) + "\n");
  } catch (...) {
    // The log is a courtesy; a start must never fail for it.
  }
}

}  // namespace detail

}  // namespace tavek::store
