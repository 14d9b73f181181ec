#pragma once
// The health report of one institution: a fixed, ordered list of checks over the database, the
// stored access codes and e-invoicing credentials, the install key file, the production lock, the
// server backups, the data document, the owner key, the network mode, the legal acceptance and the
// program folder. The institution's and the owner's diagnostics routes answer it, and the safe repair
// runs it before and after its changes.
#include <cstdint>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::recovery {

// Name of the file written and deleted again in the program folder to see whether it takes writes.
inline constexpr const char* kWriteProbeName = ".tavek_write_probe.tmp";

// The report ({status, version, checkedAt, revision, updatedAt, checks, summary, networkMode}), or
// for an id without a tenants row {status "error", checks [], summary {errors 1, warnings 0,
// passed 0}}. Reads through c, so it sees the section's uncommitted changes; it writes no row,
// opens no transaction and never commits. The lock also keeps two runs from sharing the probe file.
// A database failure, a stored item that does not parse or a network_enabled that is not a whole
// number reaches the caller (an internal failure, never a ValueError).
Json tenant_diagnostics(store::LockedConnection& c, std::int64_t tenant_id);

namespace detail {
// A whole-number column as value::whole_number reads it, null as 0. Anything else throws
// std::runtime_error naming the column: stored data that cannot be judged is an internal failure.
std::int64_t stored_whole_number(const Json& value, const char* column);
}  // namespace detail

}  // namespace tavek::recovery
