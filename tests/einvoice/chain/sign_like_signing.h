#pragma once
// Moves an unsigned document on as signing does, for the tests and benchmarks of what follows it on
// the chain: the record's status and invoice hash, then the chain's hash that the next document
// cites. Writes on the caller's connection and never commits.
#include <cstdint>
#include <string>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::einvoice::testing {

inline void sign_like_signing(store::Connection& c, std::int64_t tenant_id, std::int64_t record_id,
                              const std::string& hash) {
  c.execute("UPDATE zatca_invoices SET status='signed_sandbox', invoice_hash=? WHERE id=? AND tenant_id=?",
            Json::array({hash, record_id, tenant_id}));
  c.execute("UPDATE zatca_invoice_chain SET previous_invoice_hash=? WHERE tenant_id=?",
            Json::array({hash, tenant_id}));
}

}  // namespace tavek::einvoice::testing
