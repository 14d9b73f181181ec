#pragma once
// The institution's e-invoicing screen: where the tenant stands on the way to issuing e-invoices in
// the authority's developer sandbox (seller data, invoice chain, stored records, security state,
// onboarding progress and tools). It decides and changes nothing; the only writes are the first-use
// ones of what it reads (the default sandbox profile row, the sandbox work folder), left to the
// caller's transaction.
#include <cstdint>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::einvoice {

// EInvoicingReadinessSummary: seller, chain, counts, commercial, security (23 flags), profile,
// complianceProgress, testProductionProgress, tools, stage. No token, secret, request, key or
// certificate text reaches it: credentials are only tested, and of the test-production certificate
// only its VAT digits are shown. Failures of the database or the file system pass through.
Json zatca_readiness(store::Connection& c, std::int64_t tenant_id);

}  // namespace tavek::einvoice
