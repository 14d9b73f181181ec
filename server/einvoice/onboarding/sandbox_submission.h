#pragma once
// Sending one prepared document of a tenant to the sandbox under its test-production credential: a
// standard document to clearance, any other to reporting. An answer of the authority, a rejection
// included, is an outcome recorded on the document; only a missing document, credential or
// preparation and an authority that cannot be reached are refusals, and those write nothing.
#include <cstdint>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// Returns the SandboxSubmissionResult {ok, http, status, endpoint, response, clearedXmlReceived}
// after storing status and answer (and, for a usable cleared invoice, its XML and QR) on the
// document with one audit row. Throws ValueError with nothing written or sent for another tenant's
// or an unknown document, an incomplete credential or an unprepared document; with nothing written
// when no answer arrives. Never commits.
Json zatca_submit_sandbox(store::LockedConnection& c, std::int64_t tenant_id, std::int64_t invoice_id);

}  // namespace tavek::einvoice
