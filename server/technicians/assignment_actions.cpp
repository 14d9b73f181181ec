#include "server/technicians/assignment_actions.h"

#include <optional>
#include <utility>

#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/store/audit.h"
#include "server/store/tenant_data.h"
#include "server/technicians/accounts.h"
#include "server/technicians/alerts.h"
#include "server/technicians/document_lists.h"

namespace tavek::technicians {

namespace {

constexpr std::size_t kHistoryKept = 60;
constexpr std::size_t kEventsKept = 120;
constexpr std::size_t kReasonLength = 500;
constexpr std::size_t kOrderIdLength = 80;
constexpr std::string_view kDash = " \u2014 السبب: ";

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
  Json out = Json::array();
  out.push_back(std::move(element));
  for (Json& e : list) {
    if (out.size() >= keep) break;
    out.push_back(std::move(e));
  }
  list = std::move(out);
}

// The order's technician before the action.
struct Holder {
  Json id;
  bool assigned = false;
  std::string id_text;  // "" when not assigned
  std::string name;     // "" when not assigned or unnamed
};

Holder holder_of(const Json& order, const Json& techs) {
  Holder h;
  h.id = value::member_or_null(order, "techId");
  h.assigned = !h.id.is_null() && !(h.id.is_string() && h.id.get_ref<const std::string&>().empty());
  h.id_text = h.assigned ? store::id_text(h.id) : std::string();
  h.name = h.assigned ? find_technician_name(techs, &h.id) : std::string();
  return h;
}

// What an action changed besides the order's own members: what its history entry and event say,
// and whom to alert.
struct ActionEffect {
  std::string entry_action;
  Json to_tech_id;
  std::optional<std::string> to_tech_name;
  std::vector<AssignmentAlert> alerts;
  std::string event_text;
};

// Applies the action to the order; refuses one that does not fit it before changing anything.
ActionEffect apply_to_order(Json& order, const Json& techs, const AssignmentRequest& request,
                            const Holder& holder, const std::optional<Json>& pending, const std::string& at) {
  const std::string& action = request.action;
  const std::string id_text = value::text_form(*value::member(order, "id"));
  ActionEffect e{action, holder.id, std::nullopt, {}, {}};
  const std::string shown_current = holder.name.empty() ? std::string("الحالي") : holder.name;
  if (action == "reject_request") {
    if (!pending) throw Refusal(RefusalKind::Conflict, "لا يوجد طلب إعادة إسناد معلّق لهذا الأمر");
    order["reassignmentRequest"] = resolved_request(*pending, "rejected", action, at, request.reason);
    order["technicianAccessChangedAt"] = at;
    e.entry_action = "reject_reassign";
    if (holder.assigned) e.alerts.push_back({holder.id, "reassignment_rejected"});
    e.event_text = "تم رفض طلب إعادة إسناد أمر العمل #" + id_text + " للفني " + shown_current;
  } else if (action == "withdraw") {
    if (!holder.assigned) throw Refusal(RefusalKind::Conflict, "أمر العمل غير مسند إلى فني حاليًا");
    order["techId"] = nullptr;
    order["lastAssignmentChangeAt"] = at;
    e.to_tech_id = nullptr;
    e.alerts.push_back({holder.id, "unassigned"});
    e.event_text = "تم سحب أمر العمل #" + id_text + " من الفني " + shown_current;
  } else if (action == "reassign") {
    const Json* target = find_active_technician(techs, &request.to_tech_id);
    if (target == nullptr) throw Refusal(RefusalKind::Invalid, "اختر فنيًا جديدًا نشطًا");
    const Json target_id = value::member_or_null(*target, "id");
    if (store::id_text(target_id) == holder.id_text)
      throw Refusal(RefusalKind::Conflict, "اختر فنيًا مختلفًا عن الفني الحالي");
    const std::string target_name = value::text_or_empty(*target, "name");
    order["techId"] = target_id;
    order["reassignedAt"] = at;
    order["lastAssignmentChangeAt"] = at;
    e.to_tech_id = target_id;
    e.to_tech_name = target_name;
    if (holder.assigned) e.alerts.push_back({holder.id, "unassigned"});
    e.alerts.push_back({target_id, "reassigned"});
    e.event_text = "تم إعادة إسناد أمر العمل #" + id_text + " من " +
                   (holder.name.empty() ? std::string("غير معين") : holder.name) + " إلى " +
                   (target_name.empty() ? std::string("الفني الجديد") : target_name);
  } else {  // cancel
    order["status"] = "cancelled";
    order["cancelledAt"] = at;
    order["cancelledReason"] = request.reason;
    order["cancelledBy"] = "tenant";
    order["lastAssignmentChangeAt"] = at;
    if (holder.assigned) e.alerts.push_back({holder.id, "cancelled"});
    e.event_text = "تم إلغاء أمر العمل #" + id_text;
  }
  e.event_text += std::string(kDash) + request.reason;
  return e;
}

// The order's history entry, the pending request's resolution and the order's change stamps.
void record_on_order(Json& order, const AssignmentRequest& request, const Holder& holder,
                     const std::optional<Json>& pending, const ActionEffect& effect, const std::string& at) {
  const std::string& action = request.action;
  Json history = Json::array();
  if (const Json* h = value::member(order, "assignmentHistory"); h && h->is_array()) history = *h;
  Json entry = Json::object();
  entry["at"] = at;
  entry["action"] = effect.entry_action;
  entry["fromTechId"] = holder.id;
  entry["fromTechName"] = holder.name;
  entry["toTechId"] = effect.to_tech_id;
  if (effect.to_tech_name) entry["toTechName"] = *effect.to_tech_name;
  entry["reason"] = request.reason;
  entry["by"] = "tenant";
  push_front(history, std::move(entry), kHistoryKept);
  order["assignmentHistory"] = std::move(history);
  if (action != "reject_request" && pending) {
    const char* status = action == "reassign" ? "approved" : "resolved";
    order["reassignmentRequest"] = resolved_request(*pending, status, action, at, request.reason);
  }
  order["technicianAccessChangedAt"] = at;
  order["updatedAt"] = at;
}

// The document's event of the change, newest first.
void record_event(Json& data, const Json& order, const std::string& action, const std::string& text,
                  const std::string& at) {
  Json event = Json::object();
  event["at"] = at;
  event["text"] = text;
  event["kind"] = "order_assignment_change";
  event["orderId"] = value::member_or_null(order, "id");
  event["action"] = action;
  Json events = Json::array();
  if (const Json* e = value::member(data, "events"); e && e->is_array()) events = std::move(data["events"]);
  push_front(events, std::move(event), kEventsKept);
  data["events"] = std::move(events);
}

}  // namespace

AssignmentRequest parse_assignment_request(const Json& body) {
  AssignmentRequest r;
  r.action = text::ascii_lower(text::trim(value::text_or_empty(body, "action")));
  r.reason = text::cut(text::trim(value::text_or_empty(body, "reason")), kReasonLength);
  r.to_tech_id = value::member_or_null(body, "toTechId");
  const std::string& a = r.action;
  if (a != "withdraw" && a != "reject_request" && a != "cancel" && a != "reassign") {
    throw Refusal(RefusalKind::Invalid, "إجراء الإسناد غير صحيح");
  }
  if (text::length(r.reason) < 3) throw Refusal(RefusalKind::Invalid, "اكتب سببًا واضحًا لهذا الإجراء");
  return r;
}

AssignmentOutcome apply_assignment_action(store::LockedConnection& c, std::int64_t tenant_id,
                                          std::string_view order_id, const AssignmentRequest& request) {
  if (!c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({tenant_id}))) {
    throw Refusal(RefusalKind::NotFound, "المؤسسة غير موجودة");
  }
  store::TenantDocument doc = store::load_normalized_data(c, tenant_id);
  Json& data = doc.data;
  static const Json kNone = Json::array();
  Json* orders = data.is_object() && data.contains("orders") ? &data["orders"] : nullptr;
  // An id longer than the route's ids names no order, even when its first characters are another
  // order's whole id.
  Json* order =
      orders && text::length(order_id) <= kOrderIdLength ? find_document_order(*orders, order_id) : nullptr;
  if (order == nullptr) throw Refusal(RefusalKind::NotFound, "أمر العمل غير موجود");
  if (value::text_or_empty(*order, "status") == "cancelled") {
    throw Refusal(RefusalKind::Conflict, "أمر العمل ملغي ومحفوظ في السجل");
  }
  const Json& techs = data.contains("techs") ? data["techs"] : kNone;
  const Holder holder = holder_of(*order, techs);
  const std::string at = server::now_iso();
  std::optional<Json> pending;
  if (const Json* r = value::member(*order, "reassignmentRequest");
      r && r->is_object() && value::text_or_empty(*r, "status") == "pending") {
    pending = *r;
  }

  ActionEffect effect = apply_to_order(*order, techs, request, holder, pending, at);
  record_on_order(*order, request, holder, pending, effect, at);
  record_event(data, *order, request.action, effect.event_text, at);

  AssignmentOutcome out;
  out.order = *order;
  out.action = request.action;
  out.alerts = std::move(effect.alerts);
  const store::PersistResult stored = store::persist_normalized_data(c, tenant_id, data);
  out.revision = stored.revision;
  out.updated_at = stored.stamp;
  sync_tech_accounts(c, tenant_id, data);
  store::audit(c, tenant_id, "tenant", "order_assignment_change", effect.event_text);
  return out;
}

AssignmentAlertPublisher& assignment_alert_publisher() {
  static AssignmentAlertPublisher publisher = [](std::int64_t tenant_id, const Json& tech_id,
                                                 const Json& order_id, std::string_view kind) {
    publish_technician_alert(tenant_id, tech_id, order_id, kind);
  };
  return publisher;
}

void publish_assignment_alerts(std::int64_t tenant_id, const AssignmentOutcome& outcome) {
  const Json order_ref = value::member_or_null(outcome.order, "id");
  for (const AssignmentAlert& alert : outcome.alerts) {
    try {
      assignment_alert_publisher()(tenant_id, Json(store::id_text(alert.tech_id)), order_ref, alert.kind);
    } catch (...) {
    }
  }
}

}  // namespace tavek::technicians
