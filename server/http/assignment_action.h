#pragma once
// The institution's work-order assignment actions: withdraw an order from its technician, give it to
// another one, cancel it, or refuse the technician's request to hand it back. Each action, always
// with a stated reason, is recorded in the order's history, the document's events, the audit log and
// a new revision of the document; the technicians concerned are alerted once the change is committed
// and the process-wide lock released.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::http {

class Handler;
struct RouteMatch;

struct AssignmentRefusal {
  int status = 0;
  std::string error;
};

struct AssignmentRequest {
  std::string action;         // trimmed, ASCII lower case
  std::string reason;         // trimmed, at most 500 code points
  Json to_tech_id = nullptr;  // as sent; null when absent
};

struct ParsedAssignment {
  std::optional<AssignmentRefusal> refusal;
  AssignmentRequest request;
};

// Reads the body's action and reason and refuses an unknown action (400) before a reason that is
// shorter than three code points (400).
ParsedAssignment parse_assignment_request(const Json& body);

struct AssignmentAlert {
  Json tech_id;  // as the document stores it
  std::string kind;
};

struct AssignmentOutcome {
  std::optional<AssignmentRefusal> refusal;  // set: nothing was written
  Json order;                                // the order as stored after the action
  std::int64_t revision = 0;
  std::string updated_at;
  std::string action;
  std::vector<AssignmentAlert> alerts;  // in the order they are to be published
};

// Applies the action to the tenant's order on the caller's connection and transaction, never
// committing: the document with the order's history and the event, the technician accounts that
// the document still names, and the audit row. A refusal (the tenant or the order is gone, the order
// is cancelled, the action does not fit the order) writes nothing. Failures of the writes propagate.
AssignmentOutcome apply_assignment_action(store::Connection& c, std::int64_t tenant_id,
                                          std::string_view order_id, const AssignmentRequest& request);

// What the route publishes each alert through (technicians::publish_technician_alert unless a test
// put something else here). Arguments: tenant id, technician id as text, the order's id, the kind.
using AssignmentAlertPublisher = std::function<void(std::int64_t tenant_id, const Json& tech_id,
                                                    const Json& order_id, std::string_view kind)>;
AssignmentAlertPublisher& assignment_alert_publisher();

// POST /api/client/orders/<id>/assignment-action (institution).
void client_order_assignment_action(Handler& h, const RouteMatch& m);

}  // namespace tavek::http
