#pragma once
// A tenant's e-invoice records as the institution's screens show them: which records are its own
// commercial documents (and not the test documents of the sandbox onboarding, which share the
// chain), the newest of them, and the public view of one record without its secrets.
#include <cstdint>
#include <optional>
#include <vector>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::einvoice {

// The commercial rows among the tenant's newest `limit` records, newest first. The limit bounds
// the records read, before the test documents are left out, so fewer may come back.
std::vector<store::Row> zatca_commercial_invoice_rows(store::Connection& c, std::int64_t tenant_id,
                                                      std::int64_t limit = 200);

// The tenant's record with that id; another tenant's record is not found, exactly like a missing one.
std::optional<store::Row> zatca_invoice_row(store::Connection& c, std::int64_t tenant_id, std::int64_t id);

// EInvoicePublicView: null for an empty row, else thirty members, and xmlDraft and xmlSigned after
// them when asked. Never the tenant id, the authority's response or the compliance request id.
Json zatca_invoice_public(const Json& row, bool include_xml = false);

namespace detail {

// False for an empty row, a source_kind beginning with "zatca_" and a status beginning with
// "sandbox_", "compliance_" or "testprod_" (exact case); true otherwise.
bool zatca_invoice_is_commercial(const Json& row);

}  // namespace detail

}  // namespace tavek::einvoice
