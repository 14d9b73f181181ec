#pragma once
// One step of compliance onboarding per call: the first missing (mode, kind) pair gets a fixture,
// resumed or new, which is prepared through the SDK unless it is prepared already and sent to the
// compliance check. Each sub-step runs in a savepoint, so a sub-step that fails leaves none of its
// own writes while the earlier ones stay for the caller to commit; a failed signing or check is
// marked on the fixture before the step's ValueError, so that the next call resumes it.
#include <cstdint>
#include <string>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// The complete form {ok, complete, progress, message}, or one step {ok, complete, step, prepared,
// check, progress, resumed, legacyDraft}. Refusals are ValueErrors; database errors outside the
// signing and the check pass through.
Json zatca_next_compliance_step(store::LockedConnection& c, std::int64_t tenant_id);

namespace detail {

// Moves the tenant's first unsigned record out of draft_unsigned when it is neither a fixture of
// request rid nor carries preparation or submission evidence (then ValueError naming it). Returns
// {action: none | resume_fixture | preserved_legacy, ...}.
Json zatca_preserve_legacy_unsigned_before_compliance(store::LockedConnection& c, std::int64_t tenant_id,
                                                      const std::string& rid);

}  // namespace detail

}  // namespace tavek::einvoice
