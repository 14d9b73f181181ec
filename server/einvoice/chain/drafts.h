#pragma once
// An institution's commercial e-invoice draft: an unsigned document for one client of its data
// document, placed on the tenant's invoice chain. Nothing is signed or sent here.
#include <cstdint>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// Checks the request (the first refusal is a ValueError and nothing is written), takes the chain's
// next counter value, stores the draft with its audit row and returns its public view with the
// XML.
Json zatca_create_draft(store::LockedConnection& c, std::int64_t tenant_id, const Json& payload);

}  // namespace tavek::einvoice
