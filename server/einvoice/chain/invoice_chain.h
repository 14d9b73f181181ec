#pragma once
// A tenant's invoice chain: every document takes the next counter value and cites the hash of the
// document signed before it. Counter values are never given back; the hash moves only at signing.
// A new document reads its slot, is inserted and advances the chain within one locked section: the
// steps that read or move the chain take the locked connection.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

struct UnsignedUblInvoice;

// One row of zatca_invoice_chain, as a new document reads it.
struct InvoiceChainState {
  std::int64_t next_icv = 1;          // 1 when stored as 0 or null
  std::string previous_invoice_hash;  // the initial hash when stored empty
};

// What a new document is known by: the chain slot it takes, a fresh uuid and its number.
struct NewDocumentIdentity {
  InvoiceChainState slot;
  std::string uuid;
  std::string invoice_number;  // <prefix>-<tenant code>-<counter value in six digits>
};

// What a new unsigned document stores beside its built XML and figures.
struct UnsignedDocument {
  std::int64_t tenant_id = 0;
  std::int64_t icv = 0;  // the chain slot's next_icv
  std::string invoice_number;
  std::string uuid;
  std::string mode;  // "standard" (stored as a tax invoice) or "simplified"
  std::string kind;  // "invoice", "credit" or "debit"
  std::string source_kind;
  std::string source_id;
  std::string issue_at;
  std::string previous_invoice_hash;  // the chain slot's
  Json buyer_id;
  Json buyer_name;
  std::string buyer_vat;
  Json reference_invoice_id;  // null when the document cites none
  std::string reference_uuid;
  std::string validation_json;
  std::string compliance_request_id;  // "" outside the sandbox steps
};

// The counter value and hash the tenant's next document takes; creates the row on first use.
InvoiceChainState zatca_chain_slot(store::LockedConnection& c, std::int64_t tenant_id);
// The chain slot (as zatca_chain_slot takes it), a new uuid and the number under prefix ("INV",
// "CST-CN", "TPT-CLR", ...). The tenant's code is never missing: tenants are never removed, and the
// insert of a document of a tenant that is gone would fail its foreign key anyway.
NewDocumentIdentity zatca_new_document_identity(store::LockedConnection& c, std::int64_t tenant_id,
                                                std::string_view prefix);
// After the document's insert, in the same transaction: the next document takes icv + 1.
void zatca_advance_chain(store::LockedConnection& c, std::int64_t tenant_id, std::int64_t icv);

namespace detail {

// Inserts the document as an unsigned draft and moves the chain past its counter value; returns the
// new row id. A counter value already taken fails the call.
std::int64_t zatca_insert_unsigned(store::LockedConnection& c, const UnsignedDocument& d,
                                   const UnsignedUblInvoice& built);

// The tenant's unsigned document with the lowest counter value (id, invoice_number), if any: the
// next document must wait for its hash. The answer holds only under the lock: without it another
// document could be stored between this read and the next one's insert.
std::optional<store::Row> zatca_pending_unsigned(store::LockedConnection& c, std::int64_t tenant_id);
// The refusal that names it.
std::string zatca_pending_refusal(const store::Row& pending);

}  // namespace detail
}  // namespace tavek::einvoice
