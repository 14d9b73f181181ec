#pragma once
// Disposable sandbox documents that pass the authority's compliance check once per (reporting mode,
// document kind) pair. They are ordinary e-invoice rows numbered on the tenant's own chain, told
// apart by their source kind and the compliance request they belong to, and built from a sandbox
// form of the seller without touching the tenant's master data. Nothing here commits.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// Checks the seller, the buyer and the compliance credential, and for a note its base invoice
// fixture, before anything is written (each refusal a ValueError); then takes the chain's next
// counter value, stores the fixture with its audit row and returns its id.
std::int64_t zatca_create_compliance_fixture(store::LockedConnection& c, std::int64_t tenant_id,
                                             const std::string& mode, const std::string& kind);

namespace detail {

inline constexpr const char* kComplianceFixtureSource = "zatca_compliance_fixture";
// Ten digits that pass the seller-id rule under the scheme "OTH".
inline constexpr const char* kFixtureSellerRegistration = "1010010000";

// A fresh copy of the business buyer ("standard") or the consumer buyer (any other mode).
Json zatca_compliance_fixture_buyer(const std::string& mode);

// The company record (anything but an object counts as empty) with its VAT number reduced to ASCII
// digits and the seller id and address set to sandbox values; every other member as stored.
Json zatca_compliance_fixture_seller(const Json& company);

// The newest fixture of the pair under request rid (empty matches a null request id) that may
// still be continued; none when there is none. Reads only.
std::optional<store::Row> zatca_find_resumable_compliance_fixture(store::Connection& c,
                                                                  std::int64_t tenant_id,
                                                                  const std::string& rid,
                                                                  const std::string& mode,
                                                                  const std::string& kind);

// Rebuilds a rejected fixture in place: same number, UUID, counter value and cited hash, a new
// issue time and draft, hash, signed XML and answer cleared, back to draft_unsigned; the chain is
// not touched. Returns the row read back.
store::Row zatca_refresh_failed_compliance_fixture(store::LockedConnection& c, std::int64_t tenant_id,
                                                   const store::Row& row);

}  // namespace detail

}  // namespace tavek::einvoice
