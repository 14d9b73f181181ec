#pragma once
// The sandbox's compliance check of one prepared document and the tenant's compliance progress:
// which (reporting mode, document kind) pairs the functionality map requires and which of them
// passed under the current compliance request. Nothing here commits.
#include <cstdint>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// Sends the document's signed request under the compliance credential and records the outcome on
// it: compliance_pass for 200 and 202, compliance_failed for any other answer (stored, audited and
// returned, not raised). Returns {ok, http, status, response}. A missing document, credential or
// preparation, and a transport failure, throw ValueError with nothing written.
Json zatca_compliance_check(store::LockedConnection& c, std::int64_t tenant_id, std::int64_t invoice_id);

namespace detail {

// {required, passed, complete, missing: [{mode, kind}]}. profile is the tenant's profile row; an
// empty or null one is read (and created) here. Writes nothing else.
Json zatca_compliance_progress(store::Connection& c, std::int64_t tenant_id, const Json& profile = Json());

}  // namespace detail

}  // namespace tavek::einvoice
