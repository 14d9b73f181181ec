#pragma once
// A tenant's invoice chain: every document takes the next counter value and cites the hash of the
// document signed before it. Counter values are never given back; the hash moves only at signing.
// Callers read, insert and advance within one transaction under the process-wide lock.
#include <cstdint>
#include <optional>
#include <string>

#include "server/store/db.h"

namespace tavek::einvoice {

// One row of zatca_invoice_chain, as a new document reads it.
struct InvoiceChainState {
  std::int64_t next_icv = 1;          // 1 when stored as 0 or null
  std::string previous_invoice_hash;  // the initial hash when stored empty
};

namespace detail {

// The counter value and hash the tenant's next document takes; creates the row on first use.
InvoiceChainState zatca_chain_slot(store::Connection& c, std::int64_t tenant_id);
// After the document's insert, in the same transaction: the next document takes icv + 1.
void zatca_advance_chain(store::Connection& c, std::int64_t tenant_id, std::int64_t icv);

// The tenant's unsigned document with the lowest counter value (id, invoice_number), if any: the
// next document must wait for its hash.
std::optional<store::Row> zatca_pending_unsigned(store::Connection& c, std::int64_t tenant_id);
// The refusal that names it.
std::string zatca_pending_refusal(const store::Row& pending);

}  // namespace detail
}  // namespace tavek::einvoice
