#pragma once
// The institution's work-order assignment actions: withdraw an order from its technician, give it to
// another one, cancel it, or refuse the technician's request to hand it back. Each action, always
// with a stated reason, is recorded in the order's history, the document's events, the audit log and
// a new revision of the document; the technicians concerned are alerted once the change is committed
// and the process-wide lock released.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::technicians {

struct AssignmentRequest {
  std::string action;         // trimmed, ASCII lower case
  std::string reason;         // trimmed, at most 500 code points
  Json to_tech_id = nullptr;  // as sent; null when absent
};

// Reads the body's action and reason; refuses (Invalid) an unknown action before a reason that is
// shorter than three code points.
AssignmentRequest parse_assignment_request(const Json& body);

struct AssignmentAlert {
  Json tech_id;  // as the document stores it
  std::string kind;
};

struct AssignmentOutcome {
  Json order;  // the order as stored after the action
  std::int64_t revision = 0;
  std::string updated_at;
  std::string action;
  std::vector<AssignmentAlert> alerts;  // in the order they are to be published
};

// Applies the action to the tenant's order in the caller's locked section, never committing: the
// document with the order's history and the event, the technician accounts that the document still
// names, and the audit row. A refusal (NotFound: the tenant or the order is gone; Conflict: the order
// is cancelled or the action does not fit it; Invalid: no active technician to reassign to) is thrown
// before anything is written. Failures of the writes propagate.
AssignmentOutcome apply_assignment_action(store::LockedConnection& c, std::int64_t tenant_id,
                                          std::string_view order_id, const AssignmentRequest& request);

// What the alerts are published through (publish_technician_alert unless a test put something else
// here). Arguments: tenant id, technician id as text, the order's id, the kind.
using AssignmentAlertPublisher = std::function<void(std::int64_t tenant_id, const Json& tech_id,
                                                    const Json& order_id, std::string_view kind)>;
AssignmentAlertPublisher& assignment_alert_publisher();

// Publishes the outcome's alerts in their order, once the change is committed and the process-wide
// lock released: a slow or failing alert never holds the lock or undoes the change, and one failure
// does not keep the others from their technicians.
void publish_assignment_alerts(std::int64_t tenant_id, const AssignmentOutcome& outcome);

}  // namespace tavek::technicians
