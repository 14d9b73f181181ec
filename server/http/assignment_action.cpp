/*
 * Carries out an institution's four actions on a work order's assignment: withdraw, reject a
 * reassignment request, cancel and reassign. The route handler checks remote access and parses the
 * body before it takes the lock, then runs apply_assignment_action inside the locked section. That
 * function edits a loaded copy of the tenant document and stores it once at the end, so a refusal
 * leaves the stored data as it was. Alerts are only collected there; the handler publishes them
 * after the section has ended and then sends the reply.
 */
#include "server/http/assignment_action.h"

#include <utility>

#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/http/core/admission.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_frame.h"
#include "server/network/network_settings.h"
#include "server/store/audit.h"
#include "server/store/tenant_data.h"
#include "server/technicians/accounts.h"
#include "server/technicians/alerts.h"
#include "server/technicians/document_lists.h"

namespace tavek::http {

namespace {

constexpr std::size_t kHistoryKept = 60;
constexpr std::size_t kEventsKept = 120;
constexpr std::size_t kReasonLength = 500;
constexpr std::size_t kOrderIdLength = 80;
constexpr std::string_view kDash = " \u2014 السبب: ";

std::string text_or_empty(const Json* v) { return value::is_blank(v) ? std::string() : value::text_form(v); }

// Returns a copy, with an absent member as null, so the result stays valid when the object is
// changed afterwards.
Json member_or_null(const Json& object, std::string_view name) {
  const Json* v = value::member(object, name);
  return v ? *v : Json(nullptr);
}

// The pending request, with the four members the action sets; members it already has keep their
// place.
Json resolved_request(const Json& pending, const char* status, const std::string& action,
                      const std::string& at, const std::string& reason) {
  Json copy = pending;
  copy["status"] = status;
  copy["resolvedAt"] = at;
  copy["resolutionAction"] = action;
  copy["resolutionReason"] = reason;
  return copy;
}

// Newest first, at most `keep`.
void push_front(Json& list, Json element, std::size_t keep) {
  // The new element counts towards the limit: with keep at 60 and 60 entries present, the new one
  // and the first 59 remain and the oldest is dropped.
  Json out = Json::array();
  out.push_back(std::move(element));
  for (Json& e : list) {
    if (out.size() >= keep) break;
    out.push_back(std::move(e));
  }
  list = std::move(out);
}

AssignmentOutcome refused(int status, std::string error) {
  AssignmentOutcome out;
  out.refusal = AssignmentRefusal{status, std::move(error)};
  return out;
}

}  // namespace

// The action is judged before the reason, so a request with both wrong reports the action. The
// reason is trimmed before it is measured, which means that spaces alone do not reach the minimum
// of 3. The request is filled even when a refusal is set, so callers must test the refusal first.
ParsedAssignment parse_assignment_request(const Json& body) {
  ParsedAssignment p;
  p.request.action = text::ascii_lower(text::trim(body_text(body, "action")));
  p.request.reason = text::cut(text::trim(body_text(body, "reason")), kReasonLength);
  p.request.to_tech_id = body_member(body, "toTechId");
  const std::string& a = p.request.action;
  if (a != "withdraw" && a != "reject_request" && a != "cancel" && a != "reassign") {
    p.refusal = AssignmentRefusal{400, "إجراء الإسناد غير صحيح"};
  } else if (text::length(p.request.reason) < 3) {
    p.refusal = AssignmentRefusal{400, "اكتب سببًا واضحًا لهذا الإجراء"};
  }
  return p;
}

// Must run inside the caller's locked section, since it loads, edits and stores the whole
// document. Each refusal returns before the order is edited.
AssignmentOutcome apply_assignment_action(store::Connection& c, std::int64_t tenant_id,
                                          std::string_view order_id, const AssignmentRequest& request) {
  if (!c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({tenant_id}))) {
    return refused(404, "المؤسسة غير موجودة");
  }
  store::TenantDocument doc = store::load_normalized_data(c, tenant_id);
  Json& data = doc.data;
  static const Json kNone = Json::array();
  Json* orders = data.is_object() && data.contains("orders") ? &data["orders"] : nullptr;
  // An id longer than the route's ids names no order, even when its first characters are another
  // order's whole id.
  Json* order = orders && text::length(order_id) <= kOrderIdLength
                    ? technicians::find_document_order(*orders, order_id)
                    : nullptr;
  if (order == nullptr) return refused(404, "أمر العمل غير موجود");
  if (text_or_empty(value::member(*order, "status")) == "cancelled") {
    return refused(409, "أمر العمل ملغي ومحفوظ في السجل");
  }
  const Json& techs = data.contains("techs") ? data["techs"] : kNone;

  const std::string& action = request.action;
  const std::string& reason = request.reason;
  // A copy, not a reference: the branches below overwrite techId, while the history entry and the
  // alerts still need the previous holder.
  const Json current = member_or_null(*order, "techId");
  // Null and the empty string both count as unassigned.
  const bool assigned =
      !current.is_null() && !(current.is_string() && current.get_ref<const std::string&>().empty());
  const std::string current_text = assigned ? store::id_text(current) : std::string();
  const std::string current_name =
      assigned ? technicians::find_technician_name(techs, &current) : std::string();
  const std::string at = server::now_iso();

  // A missing or malformed history starts again as an empty list instead of failing the action.
  Json history = Json::array();
  if (const Json* h = value::member(*order, "assignmentHistory"); h && h->is_array()) history = *h;
  // Only a request still marked pending is taken up; one settled earlier keeps its recorded
  // outcome.
  std::optional<Json> pending;
  if (const Json* r = value::member(*order, "reassignmentRequest");
      r && r->is_object() && text_or_empty(value::member(*r, "status")) == "pending") {
    pending = *r;
  }

  const std::string id_text = value::text_form(*value::member(*order, "id"));
  // What the history entry says of the action besides who held the order before.
  std::string entry_action = action;
  // Starts as the current holder, so rejecting a request or cancelling records the same technician
  // on both sides of the history entry.
  Json to_tech_id = current;
  std::optional<std::string> to_tech_name;
  std::vector<AssignmentAlert> alerts;
  std::string event_text;
  const std::string shown_current = current_name.empty() ? std::string("الحالي") : current_name;

  if (action == "reject_request") {
    if (!pending) return refused(409, "لا يوجد طلب إعادة إسناد معلّق لهذا الأمر");
    (*order)["reassignmentRequest"] = resolved_request(*pending, "rejected", action, at, reason);
    (*order)["technicianAccessChangedAt"] = at;
    // The history uses its own word for this action, while the event and the reply keep
    // "reject_request".
    entry_action = "reject_reassign";
    if (assigned) alerts.push_back({current, "reassignment_rejected"});
    event_text = "تم رفض طلب إعادة إسناد أمر العمل #" + id_text + " للفني " + shown_current;
  } else if (action == "withdraw") {
    if (!assigned) return refused(409, "أمر العمل غير مسند إلى فني حاليًا");
    (*order)["techId"] = nullptr;
    (*order)["lastAssignmentChangeAt"] = at;
    to_tech_id = nullptr;
    alerts.push_back({current, "unassigned"});
    event_text = "تم سحب أمر العمل #" + id_text + " من الفني " + shown_current;
  } else if (action == "reassign") {
    const Json* target = technicians::find_active_technician(techs, &request.to_tech_id);
    if (target == nullptr) return refused(400, "اختر فنيًا جديدًا نشطًا");
    const Json target_id = member_or_null(*target, "id");
    // Ids are compared in their text form. An unassigned order has an empty current_text, so it
    // can be given to a technician through this same action.
    if (store::id_text(target_id) == current_text) return refused(409, "اختر فنيًا مختلفًا عن الفني الحالي");
    const std::string target_name = text_or_empty(value::member(*target, "name"));
    (*order)["techId"] = target_id;
    (*order)["reassignedAt"] = at;
    (*order)["lastAssignmentChangeAt"] = at;
    to_tech_id = target_id;
    to_tech_name = target_name;
    // The previous technician is told of the loss before the new one is told of the order; an
    // order without a holder produces only the second alert.
    if (assigned) alerts.push_back({current, "unassigned"});
    alerts.push_back({target_id, "reassigned"});
    event_text = "تم إعادة إسناد أمر العمل #" + id_text + " من " +
                 (current_name.empty() ? std::string("غير معين") : current_name) + " إلى " +
                 (target_name.empty() ? std::string("الفني الجديد") : target_name);
  } else {  // cancel
    (*order)["status"] = "cancelled";
    (*order)["cancelledAt"] = at;
    (*order)["cancelledReason"] = reason;
    (*order)["cancelledBy"] = "tenant";
    (*order)["lastAssignmentChangeAt"] = at;
    // techId is left on the cancelled order, so the record still shows who held it.
    if (assigned) alerts.push_back({current, "cancelled"});
    event_text = "تم إلغاء أمر العمل #" + id_text;
  }
  event_text += std::string(kDash) + reason;

  Json entry = Json::object();
  entry["at"] = at;
  entry["action"] = entry_action;
  entry["fromTechId"] = current;
  entry["fromTechName"] = current_name;
  entry["toTechId"] = to_tech_id;
  // Only a reassignment sets this name, so entries of the other actions lack the member
  // altogether.
  if (to_tech_name) entry["toTechName"] = *to_tech_name;
  entry["reason"] = reason;
  entry["by"] = "tenant";
  push_front(history, std::move(entry), kHistoryKept);
  (*order)["assignmentHistory"] = std::move(history);
  // Any other action also settles an open request: a reassignment approves it, even if the chosen
  // technician differs from what was asked, and a withdrawal or cancellation marks it resolved.
  // Rejection is excluded because its branch has already written the outcome.
  if (action != "reject_request" && pending) {
    const char* status = action == "reassign" ? "approved" : "resolved";
    (*order)["reassignmentRequest"] = resolved_request(*pending, status, action, at, reason);
  }
  (*order)["technicianAccessChangedAt"] = at;
  (*order)["updatedAt"] = at;

  Json event = Json::object();
  event["at"] = at;
  event["text"] = event_text;
  event["kind"] = "order_assignment_change";
  event["orderId"] = member_or_null(*order, "id");
  event["action"] = action;
  Json events = Json::array();
  // The list is moved out of the document and put back below, which avoids copying up to 120
  // events.
  if (const Json* e = value::member(data, "events"); e && e->is_array()) events = std::move(data["events"]);
  push_front(events, std::move(event), kEventsKept);
  data["events"] = std::move(events);

  AssignmentOutcome out;
  // order points into data, so the reply gets its own copy that outlives the document.
  out.order = *order;
  out.action = action;
  out.alerts = std::move(alerts);
  // The reply's revision and time come from this store call, so its updatedAt is the store's stamp
  // and not the time written into the order above.
  const store::PersistResult stored = store::persist_normalized_data(c, tenant_id, data);
  out.revision = stored.revision;
  out.updated_at = stored.stamp;
  // Runs after the edits so that the accounts are synchronised from the same document that was
  // just stored.
  technicians::sync_tech_accounts(c, tenant_id, data);
  store::audit(c, tenant_id, "tenant", "order_assignment_change", event_text);
  return out;
}

// Returns a reference to one process-wide publisher, so assigning to it replaces the publisher for
// later alerts. Nothing here locks it.
AssignmentAlertPublisher& assignment_alert_publisher() {
  static AssignmentAlertPublisher publisher = [](std::int64_t tenant_id, const Json& tech_id,
                                                 const Json& order_id, std::string_view kind) {
    technicians::publish_technician_alert(tenant_id, tech_id, order_id, kind);
  };
  return publisher;
}

void client_order_assignment_action(Handler& h, const RouteMatch& m) {
  // The route must supply a tenant id and one path group, the order id; the tenant id is used
  // without a check.
  const std::int64_t tid = *m.tenant_id;
  // The handler lets other devices post this path while any institution has mobile access on; an
  // institution whose own switch is off stays on its own computer.
  if (!h.is_local_request() && !network::mobile_access_enabled(tid)) return deny_remote(h, h.path());
  const std::string& order_id = m.groups.at(0);
  const ParsedAssignment parsed = parse_assignment_request(object_body(m));
  if (parsed.refusal) return refuse(h, parsed.refusal->status, parsed.refusal->error);

  AssignmentOutcome out = locked_section(
      [&](store::Connection& c) { return apply_assignment_action(c, tid, order_id, parsed.request); });
  if (out.refusal) return refuse(h, out.refusal->status, out.refusal->error);

  // After the commit and the release: a slow or failing alert never holds the lock or undoes the
  // change, and one failure does not keep the others from their technicians.
  const Json order_ref = member_or_null(out.order, "id");
  for (const AssignmentAlert& alert : out.alerts) {
    try {
      // The technician id is passed as text, whatever type the document holds.
      assignment_alert_publisher()(tid, Json(store::id_text(alert.tech_id)), order_ref, alert.kind);
    } catch (...) {
    }
  }
  Json reply = Json::object();
  reply["ok"] = true;
  // The order is moved only now, after the alerts have been sent with an id copied from it.
  reply["order"] = std::move(out.order);
  reply["revision"] = out.revision;
  reply["updatedAt"] = out.updated_at;
  reply["action"] = out.action;
  h.json(reply);
}

}  // namespace tavek::http
