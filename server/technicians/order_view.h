#pragma once
// What a technician's phone sees of the work orders: the orders assigned to the technician now and
// those taken from them, each cut to an allow-list of members (nothing financial), with an access
// state, the access version that the technician's writes must present, and short client and asset
// summaries. Read straight from the item tables, one query each, not from the whole document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::technicians {

struct TechOrders {
  Json orders = Json::array();  // latest date first, undated last, ties in document order
  Json technician;              // the technician's record (tech_payload), or null
};

// The technician's order views. With include_media the photos and the signature come whole;
// without it only their counts and a signature flag. An unknown technician gives no orders and a
// null record, and no table but techs is read. With only_order_id, views are built only for the
// orders whose id has that text form (an order without an id has none), in the same order, so a
// caller after one order copies no other order's media. Reads only.
TechOrders tech_orders_public(store::Connection& c, std::int64_t tenant_id, const Json& tech_id,
                              bool include_media = false,
                              std::optional<std::string_view> only_order_id = std::nullopt);

// The one element of tech_orders_public(c, tenant, tech_id, include_media) whose id has the text form
// order_id, built from a document that has just been stored and is still in memory (data as
// persisted, its client and asset found under the keys of their item rows), so the writer of a large
// order does not read it back; null when no order has that id or the technician does not see it. The
// technician is one the tenant has (tech_orders_public gives nothing at all for an unknown one).
// The document is taken: the order's photos and signature move into the view.
Json tech_order_view(Json data, const Json& tech_id, std::string_view order_id, bool include_media);

// "<base>|<access change>|<request status>|<request stamp>": base is lastAssignmentChangeAt, else
// createdAt, else "initial:<id>:<techId>"; it moves with every change of assignment, access or
// reassignment request and with nothing else.
std::string tech_order_access_version(const Json& order);

// One order as the technician's phone opens it.
struct TechOrderDetail {
  Json technician;  // as in TechOrders: the account checks judge it before anything is answered
  // {order, writable, technicianAccessVersion} with the order's view and its media; empty when the
  // technician does not see an order with that id.
  std::optional<Json> reply;
};
// Reads only; views are built for that one order only.
TechOrderDetail tech_order_detail(store::Connection& c, std::int64_t tenant_id, const Json& tech_id,
                                  std::string_view order_id);

}  // namespace tavek::technicians
