/*
 * Finds the databases of neighbouring installations and grades them by release and by content.
 * Discovery starts with the database the anchor names, then walks a few folder levels below the
 * search roots with a fixed table of name patterns and filters each match before listing it. The
 * two grading functions need only a path and share no state with discovery, so they can run in
 * either order. Trouble with a single candidate ends in a skip, a 0 or an empty result, not in an
 * exception.
 */
#include "server/recovery/earlier_installs.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "base/text.h"
#include "server/config.h"
#include "server/recovery/data_anchor.h"
#include "server/recovery/profile_guard.h"

namespace tavek::recovery::detail {

namespace fs = std::filesystem;

namespace {

constexpr int kQualityLockWaitMs = 1000;

// Patterns below a root, one folder level per element; the last two only below the program
// folder's own parent.
const std::vector<std::vector<std::string_view>> kPatterns = {
    {server::program_files::NORMAL_DB},
    {"TavekPro_v*", server::program_files::NORMAL_DB},
    {"TavekPro_v*", "*", server::program_files::NORMAL_DB},
    {"*", "TavekPro_v*", server::program_files::NORMAL_DB},
    {"*", "TavekPro_v*", "*", server::program_files::NORMAL_DB},
    {"*", server::program_files::NORMAL_DB},
    {"*", "*", server::program_files::NORMAL_DB},
};
// The leading entries of kPatterns that are searched below both roots; they take the database
// directly or require a TavekPro_v* folder. Keep this number in step with the table's order, or a
// wide pattern would also run below the outer root.
constexpr std::size_t kNamedPatterns = 5;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `*` stands for any run of characters within one name; letter case is ignored.
bool name_matches(std::string_view pattern, std::string_view name) {
  // Greedy match that falls back to the latest `*` and lets it swallow one more character. For
  // "a*bc" against "abbc", the star first takes nothing, "b" matches, then "c" meets the second
  // "b"; the scan resumes at index 2 with the star holding one "b", and "bc" matches. An earlier
  // star never needs revisiting, so no recursion is needed.
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && lower(pattern[p]) == lower(name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The names in a folder, sorted; nothing at all when the listing fails at its start or midway.
std::vector<std::string> listing(const fs::path& folder, const DiscoveryHooks& hooks) {
  if (hooks.before_listing) hooks.before_listing(folder);
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  // On an error increment(ec) makes the iterator equal to end, so the loop just stops; the test
  // after it tells a failure from a finished listing and drops the partial names.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    names.push_back(it->path().filename().string());
  }
  if (ec) return {};
  std::sort(names.begin(), names.end());
  return names;
}

// Goes down one folder level per pattern element, so the pattern's length bounds the depth even
// where links form a cycle. The last element is matched by name alone; the caller checks that it
// is a file.
void walk(const fs::path& folder, const std::vector<std::string_view>& pattern, std::size_t level,
          const DiscoveryHooks& hooks, std::vector<fs::path>& out) {
  for (const std::string& name : listing(folder, hooks)) {
    if (!name_matches(pattern[level], name)) continue;
    if (level + 1 == pattern.size()) {
      out.push_back(folder / name);
    } else {
      std::error_code ec;
      if (fs::is_directory(folder / name, ec)) walk(folder / name, pattern, level + 1, hooks, out);
    }
  }
}

fs::path resolved_or_self(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? p : r;
}

bool holds_marker(const fs::path& folder) {
  for (const char* marker : INSTALL_MARKERS) {
    std::error_code ec;
    if (fs::exists(folder / marker, ec)) return true;
  }
  return false;
}

std::int64_t scalar(SQLite::Database& db, const char* sql) {
  SQLite::Statement q(db, sql);
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

}  // namespace

std::vector<fs::path> search_roots(const fs::path& base) {
  fs::path program = fs::absolute(base).lexically_normal();
  // A trailing slash leaves an empty last name, and the first parent_path would then only strip
  // the slash. "/srv/apps/tavek/" becomes "/srv/apps/tavek" here, which gives the roots
  // "/srv/apps" and "/srv".
  if (program.has_relative_path() && program.filename().empty()) program = program.parent_path();
  std::vector<fs::path> roots;
  fs::path next = program.parent_path();
  for (int i = 0; i < 2; ++i) {
    const fs::path root = resolved_or_self(next);
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    next = next.parent_path();
  }
  return roots;
}

std::vector<fs::path> nearby_upgrade_databases(const DiscoveryHooks& hooks) {
  const server::ServerConfig& c = server::config();
  std::vector<fs::path> found;
  // Linux tells letter case apart: the resolved path itself is the key.
  std::set<std::string> seen;
  const fs::path current = resolved_or_self(c.DB_PATH);

  try {
    if (const auto anchor = read_production_data_anchor_db()) {
      const fs::path r = fs::canonical(*anchor);
      if (r != current && foreign_file_usable(r)) {
        seen.insert(r.string());
        found.push_back(*anchor);
      }
    }
  } catch (const std::exception&) {
    // An anchor that cannot be followed adds nothing.
  }

  const fs::path immediate = fs::weakly_canonical(fs::absolute(c.BASE).parent_path());
  for (const fs::path& root : search_roots(c.BASE)) {
    const std::size_t count = fs::weakly_canonical(root) == immediate ? kPatterns.size() : kNamedPatterns;
    for (std::size_t p = 0; p < count; ++p) {
      std::vector<fs::path> matches;
      walk(root, kPatterns[p], 0, hooks, matches);
      for (const fs::path& match : matches) {
        try {
          if (!fs::is_regular_file(match)) continue;
          const fs::path r = fs::canonical(match);
          if (r == current) continue;
          if (!holds_marker(match.parent_path())) continue;
          if (!foreign_file_usable(r)) continue;
          // Keyed by the resolved path, so a file reached through several patterns or links is
          // listed once, under the first path found. It comes after the other tests so that a
          // rejected match does not block a later path to the same file.
          if (!seen.insert(r.string()).second) continue;
          found.push_back(match);
        } catch (const std::exception&) {
          // A file that vanished or cannot be examined is simply not a candidate.
        }
      }
    }
  }
  return found;
}

int upgrade_source_priority(const fs::path& db_path) {
  try {
    const fs::path folder = db_path.parent_path();
    const std::string names[] = {text::ascii_lower(folder.filename().string()),
                                 text::ascii_lower(folder.parent_path().filename().string())};
    auto any = [&](auto&& test) { return test(names[0]) || test(names[1]); };
    auto contains = [&](std::string_view fragment) {
      return any([&](const std::string& n) { return n.find(fragment) != std::string::npos; });
    };
    if (contains("v1.1.1")) return 10;
    if (contains("v1.0.5")) return 8;
    if (contains("v1.0.4")) return 7;
    if (contains("v1.0.3")) return 6;
    if (contains("v1.0.2")) return 5;
    // Must stay ahead of the next test: this full name also contains "commercial_rc2" and would
    // get 3 instead of 4.
    if (any([](const std::string& n) { return n == "tavekpro_v1.0.0_commercial_rc2"; })) return 4;
    if (contains("commercial_rc2")) return 3;
    if (contains("v0.9.9.26")) return 1;
  } catch (...) {
  }
  return 0;
}

std::optional<std::int64_t> candidate_db_quality(const fs::path& path) {
  try {
    // An existing file only: a probe never leaves an empty database where there was none.
    SQLite::Database db(fs::absolute(path).string(), SQLite::OPEN_READWRITE, kQualityLockWaitMs);
    // The table names are read first so that an optional table a candidate lacks counts as 0
    // instead of failing the query.
    std::set<std::string> tables;
    {
      SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type='table'");
      while (q.executeStep()) tables.insert(q.getColumn(0).getText());
    }
    if (!tables.count("tenants")) return std::nullopt;
    {
      SQLite::Statement q(db, "PRAGMA quick_check");
      if (!q.executeStep() || text::ascii_lower(q.getColumn(0).getText()) != "ok") return std::nullopt;
    }
    {
      SQLite::Statement q(db, "PRAGMA foreign_key_check");
      if (q.executeStep()) return std::nullopt;
    }
    const std::int64_t tenant_count = scalar(db, "SELECT COUNT(*) FROM tenants");
    const std::int64_t revision_sum =
        tables.count("tenant_meta") ? scalar(db, "SELECT COALESCE(SUM(revision),0) FROM tenant_meta") : 0;
    std::int64_t row_count = 0;
    for (const char* t :
         {"clients", "assets", "orders", "contracts", "events", "techs", "technician_accounts"}) {
      if (tables.count(t)) row_count += scalar(db, (std::string("SELECT COUNT(*) FROM ") + t).c_str());
    }
    const std::int64_t data_bytes =
        tables.count("tenant_data") ? scalar(db, "SELECT COALESCE(SUM(length(data_json)),0) FROM tenant_data")
                                    : 0;
    const std::int64_t backups =
        tables.count("server_backups") ? scalar(db, "SELECT COUNT(*) FROM server_backups") : 0;
    const std::int64_t audits = tables.count("audit") ? scalar(db, "SELECT COUNT(*) FROM audit") : 0;
    // A weighted sum in which tenants and rows weigh most, while data size and audit rows are
    // capped. With 2 tenants, 30 rows, 500000 of data, a revision sum of 12, 3 backups and 900
    // audit rows it is 2000000 + 300000 + 500000 + 1200 + 60 + 500 = 2801760.
    return tenant_count * 1000000 + row_count * 10000 + std::min<std::int64_t>(data_bytes, 20000000) +
           revision_sum * 100 + backups * 20 + std::min<std::int64_t>(audits, 500);
  } catch (...) {
    return std::nullopt;
  }
}

bool foreign_file_usable(const fs::path& path) {
  struct stat st {};
  // stat follows links, so owner and mode are those of the target. A file of this user with mode
  // 0640 passes; 0660 fails on the group's write bit.
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace tavek::recovery::detail
