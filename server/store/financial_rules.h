#pragma once
// The customer contract register and money ledger rules that every whole-document save must pass.
// A stored receipt never changes or disappears: errors and returned money are further receipts
// (reversal, refund, correction) pointing at the receipt they adjust, and a contract stored with its
// termination record is frozen. Money received after a termination is a settlement, limited to what
// the institution is still owed.
#include <cstdint>

#include "base/errors.h"
#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::store {

inline constexpr double CUSTOMER_AMOUNT_MAX = 1000000000;
// Added to every upper limit on earned amounts and sums, and the allowed gap of a full reversal.
inline constexpr double CUSTOMER_AMOUNT_TOLERANCE = 0.001;
// How long after a receipt is recorded it may still be reversed directly, in seconds.
inline constexpr int REVERSAL_WINDOW_SECONDS = 86400;

// A contract stored in this form is frozen: status "ended" or "cancelled" with a termination object.
bool is_terminated_contract(const Json& contract);

// Whether two copies of a contract or receipt are the same record for the ledger: their members
// other than the four server integrity members compare equal in canonical form (so 100 and 100.0
// differ).
bool same_customer_record(const Json& a, const Json& b);

// Whether `incoming` may replace the tenant's stored document: (true, "") or (false, the Arabic
// message of the first rule that fails, in the fixed order of the checks). Reads the tenant's stored
// contracts and receipts in the caller's locked section, whose write the answer is for; writes
// nothing and does not change `incoming`. Database errors, and a stored contract that is JSON
// but not an object, are thrown.
Check validate_customer_financial_transition(LockedConnection& c, std::int64_t tenant_id,
                                             const Json& incoming);

}  // namespace tavek::store
