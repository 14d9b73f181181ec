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

AssignmentOutcome apply_assignment_action(store::Connection& c, std::int64_t tenant_id,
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

  const std::string& action = request.action;
  const std::string& reason = request.reason;
  const Json current = value::member_or_null(*order, "techId");
  const bool assigned =
      !current.is_null() && !(current.is_string() && current.get_ref<const std::string&>().empty());
  const std::string current_text = assigned ? store::id_text(current) : std::string();
  const std::string current_name = assigned ? find_technician_name(techs, &current) : std::string();
  const std::string at = server::now_iso();

  Json history = Json::array();
  if (const Json* h = value::member(*order, "assignmentHistory"); h && h->is_array()) history = *h;
  std::optional<Json> pending;
  if (const Json* r = value::member(*order, "reassignmentRequest");
      r && r->is_object() && value::text_or_empty(*r, "status") == "pending") {
    pending = *r;
  }

  const std::string id_text = value::text_form(*value::member(*order, "id"));
  // What the history entry says of the action besides who held the order before.
  std::string entry_action = action;
  Json to_tech_id = current;
  std::optional<std::string> to_tech_name;
  std::vector<AssignmentAlert> alerts;
  std::string event_text;
  const std::string shown_current = current_name.empty() ? std::string("الحالي") : current_name;

  if (action == "reject_request") {
    if (!pending) throw Refusal(RefusalKind::Conflict, "لا يوجد طلب إعادة إسناد معلّق لهذا الأمر");
    (*order)["reassignmentRequest"] = resolved_request(*pending, "rejected", action, at, reason);
    (*order)["technicianAccessChangedAt"] = at;
    entry_action = "reject_reassign";
    if (assigned) alerts.push_back({current, "reassignment_rejected"});
    event_text = "تم رفض طلب إعادة إسناد أمر العمل #" + id_text + " للفني " + shown_current;
  } else if (action == "withdraw") {
    if (!assigned) throw Refusal(RefusalKind::Conflict, "أمر العمل غير مسند إلى فني حاليًا");
    (*order)["techId"] = nullptr;
    (*order)["lastAssignmentChangeAt"] = at;
    to_tech_id = nullptr;
    alerts.push_back({current, "unassigned"});
    event_text = "تم سحب أمر العمل #" + id_text + " من الفني " + shown_current;
  } else if (action == "reassign") {
    const Json* target = find_active_technician(techs, &request.to_tech_id);
    if (target == nullptr) throw Refusal(RefusalKind::Invalid, "اختر فنيًا جديدًا نشطًا");
    const Json target_id = value::member_or_null(*target, "id");
    if (store::id_text(target_id) == current_text)
      throw Refusal(RefusalKind::Conflict, "اختر فنيًا مختلفًا عن الفني الحالي");
    const std::string target_name = value::text_or_empty(*target, "name");
    (*order)["techId"] = target_id;
    (*order)["reassignedAt"] = at;
    (*order)["lastAssignmentChangeAt"] = at;
    to_tech_id = target_id;
    to_tech_name = target_name;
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
  if (to_tech_name) entry["toTechName"] = *to_tech_name;
  entry["reason"] = reason;
  entry["by"] = "tenant";
  push_front(history, std::move(entry), kHistoryKept);
  (*order)["assignmentHistory"] = std::move(history);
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
  event["orderId"] = value::member_or_null(*order, "id");
  event["action"] = action;
  Json events = Json::array();
  if (const Json* e = value::member(data, "events"); e && e->is_array()) events = std::move(data["events"]);
  push_front(events, std::move(event), kEventsKept);
  data["events"] = std::move(events);

  AssignmentOutcome out;
  out.order = *order;
  out.action = action;
  out.alerts = std::move(alerts);
  const store::PersistResult stored = store::persist_normalized_data(c, tenant_id, data);
  out.revision = stored.revision;
  out.updated_at = stored.stamp;
  sync_tech_accounts(c, tenant_id, data);
  store::audit(c, tenant_id, "tenant", "order_assignment_change", event_text);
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
