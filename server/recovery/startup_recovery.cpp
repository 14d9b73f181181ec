#include "server/recovery/startup_recovery.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "server/config.h"
#include "server/recovery/data_anchor.h"
#include "server/recovery/db_summary.h"
#include "server/recovery/earlier_installs.h"

namespace tavek::recovery {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOperationalTables[] = {
    "clients", "assets", "orders", "contracts", "events", "techs", "technician_accounts"};

bool has_row(SQLite::Database& db, const std::string& table) {
  SQLite::Statement q(db, "SELECT 1 FROM \"" + table + "\" LIMIT 1");
  return q.executeStep();
}

// Whether the database may be a shell, from reads that stop at the first row: a normal start on a
// database of real size must not pay for a whole-file check here. Only a possible shell gets the
// full summary, which decides; so does any doubt.
bool may_be_shell(const fs::path& db_path) {
  try {
    SQLite::Database db = detail::connect_ro(db_path);
    std::set<std::string> tables;
    {
      SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type='table'");
      while (q.executeStep()) tables.insert(q.getColumn(0).getText());
    }
    for (const char* t : kOperationalTables)
      if (tables.count(t) && has_row(db, t)) return false;
    if (!tables.count("tenants") || !has_row(db, "tenants")) return false;
    if (tables.count("tenant_data")) {
      SQLite::Statement q(db, "SELECT length(data_json) FROM tenant_data");
      std::int64_t total = 0;
      while (q.executeStep()) {
        total += q.getColumn(0).getInt64();
        if (total > 4096) return false;
      }
    }
    return true;
  } catch (const std::exception&) {
    return true;
  }
}

double modification_time(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("cannot read the time of " + p.string());
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

struct Candidate {
  std::tuple<std::int64_t, std::int64_t, double> richness;
  fs::path path;
};

}  // namespace

std::optional<Json> recover_sparse_production_if_available(std::ostream& out, const ReplacementHooks& hooks) {
  const server::ServerConfig& c = server::config();
  if (c.TAVEK_RUN_PROFILE != "normal" || !fs::is_regular_file(c.DB_PATH)) return std::nullopt;
  if (!may_be_shell(c.DB_PATH)) return std::nullopt;
  const Json current = summarize_database(c.DB_PATH);
  if (!is_sparse_normal_shell(current)) return std::nullopt;

  std::vector<fs::path> places;
  if (auto anchor = read_production_data_anchor_db()) places.push_back(*anchor);
  for (fs::path& p : detail::nearby_upgrade_databases()) places.push_back(std::move(p));

  const fs::path current_path = fs::canonical(c.DB_PATH);
  std::set<std::string> seen;
  std::optional<Candidate> best;
  for (const fs::path& place : places) {
    if (place.empty()) continue;
    try {
      const fs::path resolved = fs::canonical(place);
      if (seen.count(resolved.string()) || resolved == current_path) continue;
      seen.insert(resolved.string());
      // The anchor may name any file; it counts only on the same terms as one found nearby.
      if (!detail::foreign_file_usable(resolved)) continue;
      const Json summary = summarize_database(resolved);
      if (!is_safe_richer_normal_candidate(current, summary)) continue;
      Candidate cand{{detail::count_member(summary, "operationalRows"),
                      detail::count_member(summary, "tenantDataBytes"), modification_time(resolved)},
                     resolved};
      // Strictly richer only: of equals, the one met first (the anchor's) stays.
      if (!best || cand.richness > best->richness) best = std::move(cand);
    } catch (const std::exception&) {
      // A place that cannot be examined is no candidate.
    }
  }
  if (!best) return std::nullopt;

  Json result = recover_sparse_normal_from_source(c.BASE, c.DB_PATH, best->path, hooks);
  if (result.value("recovered", false)) {
    out << "Data continuity: recovered sparse production profile from " << best->path.string() << "\n";
    out.flush();
    // The replacement's own summary of the database it put in place is the full one, and nothing
    // has written since.
    write_production_data_anchor(result["after"], result["after"]);
  }
  return result;
}

}  // namespace tavek::recovery
