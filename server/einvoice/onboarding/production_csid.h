#pragma once
// The sandbox's test-production credential, exchanged for the compliance request once every
// required compliance check has passed. Nothing is written before the answer has passed every
// check; a repeat replaces the stored pair. Nothing here commits.
#include <cstdint>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// Returns {ok, sandbox, requestId} (requestId as the authority sent it, "" when it sent none); every
// refusal, the authority's included, throws ValueError.
Json zatca_request_production_csid(store::LockedConnection& c, std::int64_t tenant_id);

}  // namespace tavek::einvoice
