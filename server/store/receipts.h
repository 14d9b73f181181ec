#pragma once
// A customer receipt's registration time belongs to the server: it is stamped into serverRecordedAt
// on the receipt's first save and restored from the stored copy on every later one, inside the signed
// members, so the reversal window of the financial rules cannot be moved by a browser.
#include <cstdint>
#include <optional>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::store {

namespace detail {

struct ReceiptTime {
  // The date and time as written, in seconds since 1970-01-01T00:00:00 of the same clock, fraction
  // included.
  double wall_seconds = 0;
  // Present when the text carried a UTC offset ("Z" counts as +00:00): the time is then an instant.
  std::optional<int> utc_offset_seconds;
};

// From serverRecordedAt, else from createdAt; the first that reads as an ISO date or date-time wins.
std::optional<ReceiptTime> receipt_registered_at(const Json& obj);

// Seconds since registration (never negative): against the current instant for a time with an
// offset, against the local wall-clock time otherwise. No value when no registration time is known.
std::optional<double> receipt_age_seconds(const Json& obj);

}  // namespace detail

// Gives every receipt of incoming whose id is not yet stored for the tenant the server's registration
// time (one stamp for the whole call), replacing whatever the client sent.
void stamp_new_customer_receipts(Connection& c, std::int64_t tenant_id, Json& incoming);

// Puts the stored serverRecordedAt back onto the posted copies of receipts already stored, so a
// browser still holding a receipt from before its first stamp does not look like it changed it.
void hydrate_existing_customer_receipt_server_fields(Connection& c, std::int64_t tenant_id, Json& incoming);

// {"contracts": [...], "customerReceipts": [...]}: for each item with a non-empty id, the id and the
// server-owned members it carries, so the browser can merge them without replacing its live state.
Json customer_document_sync_metadata(const Json& data);

}  // namespace tavek::store
