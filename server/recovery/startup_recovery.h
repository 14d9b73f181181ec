#pragma once
// At every start under the normal run profile, before anything opens the database: a production
// database that holds the institutions and nothing of their work (a shell left by a sign-in or an
// initialisation) is replaced by the richest sound copy of exactly the same institutions that the
// production data anchor or an earlier installation nearby holds.
#include <iosfwd>
#include <optional>

#include "base/json_text.h"
#include "server/recovery/sparse_recovery.h"

namespace tavek::recovery {

// None when it did not look (another profile, no database, not a shell) or found no candidate;
// otherwise the replacement's result. After a replacement the line "Data continuity: recovered
// sparse production profile from <path>" goes to out and the anchor is written. A failed
// replacement prints and writes nothing; only a failure of the search itself or of the backup folder
// is thrown.
std::optional<Json> recover_sparse_production_if_available(std::ostream& out,
                                                           const ReplacementHooks& hooks = {});

}  // namespace tavek::recovery
