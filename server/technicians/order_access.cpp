/*
 * Turns one order into the phone's access answer by testing its status, its techId and its
 * reassignmentRequest in turn and stopping at the first case that applies. It reads and writes no
 * store: the caller supplies both the order and its access version, and a null order ends in a
 * refusal instead of an answer.
 */
#include "server/technicians/order_access.h"

#include <string>
#include <utility>

#include "base/refusal.h"
#include "base/value.h"
#include "server/technicians/order_update.h"

namespace tavek::technicians {

namespace {

// A member as text, a blank one as `blank`.
std::string text_or(const Json& object, const char* name, const char* blank = "") {
  const Json* v = value::member(object, name);
  return value::is_blank(v) ? std::string(blank) : value::text_form(v);
}

}  // namespace

Json tech_order_access_answer(const Json* order, std::string_view tech_id,
                              const std::string& access_version) {
  if (order == nullptr) {
    Json members = Json::object();
    members["refreshRequired"] = true;
    members["accessState"] = "withdrawn";
    throw Refusal(RefusalKind::NotFound, std::string(kOrderMissing), std::move(members));
  }
  Json b = Json::object();
  // A reassignmentRequest that is absent or not an object is read as an empty one, so its status
  // is blank and the pending case is not taken.
  static const Json kNoRequest = Json::object();
  const Json* request = value::member(*order, "reassignmentRequest");
  const Json& req = request != nullptr && request->is_object() ? *request : kNoRequest;
  b["ok"] = true;
  // Tested before techId, so an order that was cancelled and also belongs to another technician is
  // answered as cancelled with its reason, not as withdrawn.
  if (text_or(*order, "status") == "cancelled") {
    b["accessState"] = "cancelled";
    b["writable"] = false;
    b["technicianAccessVersion"] = access_version;
    b["cancelledReason"] = text_or(*order, "cancelledReason");
  } else if (text_or(*order, "techId") != tech_id) {
    b["accessState"] = "withdrawn";
    b["writable"] = false;
    b["technicianAccessVersion"] = access_version;
  } else if (text_or(req, "status") == "pending") {
    b["accessState"] = "reassignment_pending";
    b["writable"] = false;
    b["technicianAccessVersion"] = access_version;
    b["status"] = text_or(*order, "status", "new");
    b["reassignmentReason"] = text_or(req, "reason");
    b["requestedAt"] = text_or(req, "requestedAt");
  } else {
    b["accessState"] = "active";
    b["writable"] = true;
    b["technicianAccessVersion"] = access_version;
    b["status"] = text_or(*order, "status", "new");
  }
  b["updatedAt"] = text_or(*order, "updatedAt");
  return b;
}

}  // namespace tavek::technicians
