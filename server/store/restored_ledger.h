#pragma once
// A restore brings back an earlier copy of the document, but the money ledger only grows: a receipt
// or correction stored since, or stored differently, and a contract terminated since, stay as they
// are now in the restored document, with the contracts and clients they point at.
#include <cstdint>

#include "base/json_text.h"

namespace tavek::store {

// How many records of the current document a restored one was given back.
struct KeptLedger {
  std::int64_t receipts = 0;   // receipts and corrections the copy lacked or held differently
  std::int64_t contracts = 0;  // terminated contracts the copy lacked or held differently
  std::int64_t linked = 0;     // contracts and clients those point at, where the copy differed
  std::int64_t total() const { return receipts + contracts + linked; }
};

// Puts into `restored` every receipt of `current` (the stored document as loaded) and every
// terminated contract of it that `restored` lacks or holds as another record, then the contracts
// and clients those point at (contractId, clientId) where `restored` lacks them or holds them
// otherwise. An item with the same id is replaced in its place; a missing one is appended, in the
// order of `current`. Lists of `restored` that are not lists count as empty. A record pointed at
// that `current` does not hold is left to the ledger's checks.
KeptLedger keep_current_ledger(const Json& current, Json& restored);

}  // namespace tavek::store
