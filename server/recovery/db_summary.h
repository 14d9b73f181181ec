#pragma once
// A read-only look at one database file: whether it is there and sound, how many tenants and
// operational rows it holds, which tenants, and whether it holds real business data. Every decision
// about which database file holds the institutions' data rests on this record, so its members,
// their order and their types are fixed (callers read it by name and store it in JSON files).
#include <SQLiteCpp/Database.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"

namespace tavek::recovery {

// The tables whose rows are counted, in the order of `counts`.
inline constexpr std::array<std::string_view, 9> COUNT_TABLES = {
    "clients",          "assets",         "orders", "contracts", "events", "techs", "technician_accounts",
    "company_profiles", "tenant_settings"};

// The summary of the file at path (members path, exists, quickCheck, foreignKeyErrors, tenants,
// tenantDataBytes, operationalRows, counts, identities, meaningful, and error after a failure).
// Never changes the file and never creates it. A failure of the database is reported inside the
// record; only a failure to examine the path itself is thrown.
Json summarize_database(const std::filesystem::path& path);

namespace detail {

// A connection that can only read, on the path made absolute with its links resolved. The path is
// handed to SQLite as a plain file name, never as a URI, so no character of a folder name can change
// what is opened; a missing file fails to open. Locks held elsewhere are waited for up to 3 seconds.
SQLite::Database connect_ro(const std::filesystem::path& path);

// A tenant code as compared between databases: white space trimmed at both ends, upper case.
std::string normalized_tenant_code(std::string_view code);
// The summary's normalised tenant codes, each once, in the order of first appearance; empty codes
// are left out. A summary without identities gives an empty list.
std::vector<std::string> identity_map(const Json& summary);
// True when both hold exactly the same set of normalised codes, and that set is not empty.
bool identities_exact_match(const Json& a, const Json& b);

// The same record without its two whole-file checks (quickCheck "not_checked", foreignKeyErrors
// null): for a file whose checks have just passed on another connection and not been written since.
Json summarize_contents(const std::filesystem::path& path);

// Readings of a summary, also of one read back from a file: a count member as a whole number (0
// when absent or unreadable); quickCheck exactly "ok"; and sound, that is quickCheck "ok" with
// foreignKeyErrors 0, null or absent.
std::int64_t count_member(const Json& summary, std::string_view name);
bool quick_check_ok(const Json& summary);
bool is_sound(const Json& summary);

}  // namespace detail

}  // namespace tavek::recovery
