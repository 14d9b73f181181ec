#pragma once
// Due maintenance plans become work orders whenever a tenant's data is read. Every read route calls
// this first, in its locked section, unless it found on a snapshot of its own that nothing is due.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "server/store/db.h"
#include "server/store/unit_of_work.h"

namespace tavek::technicians {

struct PreventiveOrders {
  Json data;  // the document after the call
  std::int64_t revision = 0;
  std::string updated_at;
  Json made = Json::array();  // the orders this call made, in the order it made them
};

// Lets done preventive orders advance their plans (storing the document when any did), then makes
// one "new" order for every active plan whose nextDate (first 10 characters) is today or earlier and
// that has no order for that plan and date yet, puts them at the front of "orders" with one event
// each at the front of "events" (kept to 120), stores the document and writes one audit row.
// Technician accounts are brought in line after each store. Nothing is stored when nothing changed,
// and nothing at all for a tenant without a row. Its section commits; failures of the store pass
// through.
PreventiveOrders ensure_preventive_orders(store::LockedConnection& c, std::int64_t tenant_id);

// What ensure_preventive_orders returns, when it would store nothing; empty when it would store.
// Writes nothing, so a read can run it on a snapshot of its own without the process lock and take
// the lock for ensure_preventive_orders only when this comes back empty.
std::optional<PreventiveOrders> preventive_orders_unless_due(store::Connection& c, std::int64_t tenant_id);

// False only when ensure_preventive_orders would store nothing: no done preventive order has a plan
// to advance and every due active plan has its order. Reads the tenant's assets and orders alone,
// so a caller that needs nothing of the document can skip the pass without loading it.
bool preventive_work_due(store::Connection& c, std::int64_t tenant_id);

}  // namespace tavek::technicians
