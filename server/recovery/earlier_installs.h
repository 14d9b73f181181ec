#pragma once
// Other installations of the system on this computer, as start-up sees them before it opens its own
// database: where their databases lie, which release they come from, and how much sound data each
// holds. Nothing here changes this installation; a candidate database is only read.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "server/program_files.h"

namespace tavek::recovery::detail {

// The names that make a folder an installation of the system, tested in this order.
inline constexpr const char* INSTALL_MARKERS[] = {server::program_files::SERVER_PROGRAM, "VERSION.txt",
                                                  "TAVEK_LAUNCH.vbs", server::program_files::OWNER_AUTH};

// The folders searched: the program folder's parent, then that folder's parent, each resolved and
// each once. A program folder directly under "/" has the one root "/".
std::vector<std::filesystem::path> search_roots(const std::filesystem::path& base);

// A test's view of the walk: called with each folder just before it is listed.
struct DiscoveryHooks {
  std::function<void(const std::filesystem::path&)> before_listing;
};

// The production databases of other installations near BASE, preceded by the one the production data
// anchor names: the anchor's path as it reads, then the matches of the search patterns, root by
// root, pattern by pattern, each pattern's matches in name order. None resolves to DB_PATH, none is
// repeated, and each is a file foreign_file_usable accepts. A folder that cannot be listed (no
// permission, a link loop, gone while it is walked) contributes nothing.
std::vector<std::filesystem::path> nearby_upgrade_databases(const DiscoveryHooks& hooks = {});

// 10, 8, 7, 6, 5, 4, 3, 1 or 0, from the release named by the database's folder or the folder above;
// reads only the names.
int upgrade_source_priority(const std::filesystem::path& db_path);

// How much sound data a candidate holds; none when it has no tenants table, fails its quick check,
// has a foreign-key violation, stays locked for more than a second, or cannot be read at all.
std::optional<std::int64_t> candidate_db_quality(const std::filesystem::path& path);

// A file another installation left may be taken over only when it is a regular file of the user this
// server runs as that neither group nor others can write: anyone else able to put a database near
// the program folder could otherwise have it replace this installation's data.
bool foreign_file_usable(const std::filesystem::path& path);

}  // namespace tavek::recovery::detail
