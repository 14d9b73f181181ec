// The technicians' routes: the institution's technician accounts and work-order assignment actions,
// and the phone app's session, order list, alert poll, one order's access state, one order and the
// update of one order.
#include "server/http/routes/technicians.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/refusal.h"
#include "base/value.h"
#include "server/http/core/admission.h"
#include "server/http/core/handler.h"
#include "server/http/routing/gates.h"
#include "server/http/routing/route_frame.h"
#include "server/network/network_settings.h"
#include "server/security/sessions.h"
#include "server/store/audit.h"
#include "server/store/db.h"
#include "server/store/document_save.h"
#include "server/store/tenant_data.h"
#include "server/store/tenant_edit.h"
#include "server/technicians/account_update.h"
#include "server/technicians/accounts.h"
#include "server/technicians/alerts.h"
#include "server/technicians/assignment_actions.h"
#include "server/technicians/branding.h"
#include "server/technicians/document_follow_up.h"
#include "server/technicians/document_lists.h"
#include "server/technicians/order_access.h"
#include "server/technicians/order_update.h"
#include "server/technicians/order_view.h"
#include "server/technicians/preventive.h"
#include "server/technicians/tech_sessions.h"

namespace tavek::http {

namespace {

constexpr const char* kViewMissing = "أمر العمل غير موجود أو غير مسند لهذا الفني";

const technicians::TechSession& session_of(const RouteMatch& m) { return m.tech.value(); }

// What the session and order-list routes read: the gate's rows, the due preventive orders made (and
// committed with the section, also for a caller the gate then refuses), and the technician's views
// without media. On a locked connection the pass runs first; on a snapshot (see snapshot_section)
// the read gives up as soon as it finds preventive work due.
struct TechnicianRead {
  TechnicianRows rows;
  technicians::TechOrders orders;
  Json branding;
};

template <class C>
std::optional<TechnicianRead> read_technician(C& c, const technicians::TechSession& s, bool with_branding) {
  TechnicianRead r;
  r.rows = read_technician_rows(c, s);
  if constexpr (std::is_same_v<C, store::LockedConnection>)
    technicians::ensure_preventive_orders(c, s.tenant_id);
  else if (technicians::preventive_work_due(c, s.tenant_id))
    return std::nullopt;
  r.orders = technicians::tech_orders_public(c, s.tenant_id, Json(s.tech_id));
  if (with_branding) r.branding = technicians::company_branding(c, s.tenant_id);
  return r;
}

}  // namespace

void client_tech_accounts(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = m.tenant_id.value();
  Json reply = Json::object();
  reply["accounts"] = store::unlocked_section(
      [&](store::UnlockedConnection& c) { return technicians::tech_accounts_public(c, tid); });
  h.json(reply);
}

void tech_session(Handler& h, const RouteMatch& m) {
  const technicians::TechSession& s = session_of(m);
  require_technician_network(h, s.tenant_id);
  TechnicianRead r = store::snapshot_section(
      [&](store::UnlockedConnection& c) { return read_technician(c, s, true); },
      [&](store::LockedConnection& c) { return read_technician(c, s, true).value(); });
  require_technician_account(r.rows, r.orders.technician);
  const std::string channel =
      technicians::tech_alert_channel_for_session(security::get_bearer(h.view()), s.tenant_id, s.tech_id);
  const Json* number = value::member(r.orders.technician, "techNumber");
  Json account = technicians::tech_account_public(*r.rows.account, number != nullptr ? *number : Json(""));
  Json reply = Json::object();
  reply["tenant"] = store::tenant_public(r.rows.tenant);
  reply["technician"] = std::move(r.orders.technician);
  reply["account"] = std::move(account);
  reply["branding"] = std::move(r.branding);
  reply["orders"] = std::move(r.orders.orders);
  reply["writable"] = true;
  reply["alertChannel"] = channel;
  h.json(reply);
}

void tech_orders(Handler& h, const RouteMatch& m) {
  const technicians::TechSession& s = session_of(m);
  require_technician_network(h, s.tenant_id);
  TechnicianRead r = store::snapshot_section(
      [&](store::UnlockedConnection& c) { return read_technician(c, s, false); },
      [&](store::LockedConnection& c) { return read_technician(c, s, false).value(); });
  require_technician_account(r.rows, r.orders.technician);
  Json reply = Json::object();
  reply["tenant"] = store::tenant_public(r.rows.tenant);
  reply["technician"] = std::move(r.orders.technician);
  reply["orders"] = std::move(r.orders.orders);
  reply["writable"] = true;
  h.json(reply);
}

void tech_alerts(Handler& h, const RouteMatch& m) {
  const technicians::TechSession& s = session_of(m);
  // A tenant that switched its technicians off the network stops their alerts too.
  require_technician_network(h, s.tenant_id);
  h.json(technicians::answer_alert_poll(security::get_bearer(h.view()), s.tenant_id, Json(s.tech_id),
                                        h.request().target));
}

void tech_order_access(Handler& h, const RouteMatch& m) {
  const technicians::TechSession& s = session_of(m);
  require_technician_network(h, s.tenant_id);
  const std::string& order_id = m.groups.at(0);
  TechnicianRows rows;
  Json technician;
  std::optional<Json> order;
  store::locked_section([&](store::LockedConnection& c) {
    rows = read_technician_rows(c, s);
    technician = technicians::tech_payload(c, s.tenant_id, Json(s.tech_id));
    store::TenantDocument doc = store::load_normalized_data(c, s.tenant_id);
    if (Json* orders = doc.data.contains("orders") ? &doc.data["orders"] : nullptr) {
      if (Json* found = technicians::find_document_order(*orders, order_id)) order = std::move(*found);
    }
  });
  require_technician_account(rows, technician);
  const std::string version = order ? technicians::tech_order_access_version(*order) : std::string();
  h.json(technicians::tech_order_access_answer(order ? &*order : nullptr, s.tech_id, version));
}

void tech_order_detail(Handler& h, const RouteMatch& m) {
  const technicians::TechSession& s = session_of(m);
  require_technician_network(h, s.tenant_id);
  const std::string order_id = m.last_segment();
  TechnicianRows rows;
  technicians::TechOrderDetail detail;
  store::locked_section([&](store::LockedConnection& c) {
    rows = read_technician_rows(c, s);
    detail = technicians::tech_order_detail(c, s.tenant_id, Json(s.tech_id), order_id);
  });
  require_technician_account(rows, detail.technician);
  if (!detail.reply) throw Refusal(RefusalKind::NotFound, kViewMissing);
  h.json(*detail.reply);
}

void client_order_assignment_action(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = *m.tenant_id;
  // The handler lets other devices post this path while any institution has mobile access on; an
  // institution whose own switch is off stays on its own computer.
  if (!h.is_local_request() && !network::mobile_access_enabled(tid)) return deny_remote(h, h.path());
  const std::string& order_id = m.groups.at(0);
  const technicians::AssignmentRequest request = technicians::parse_assignment_request(object_body(m));
  technicians::AssignmentOutcome out = store::locked_section([&](store::LockedConnection& c) {
    return technicians::apply_assignment_action(c, tid, order_id, request);
  });
  technicians::publish_assignment_alerts(tid, out);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["order"] = std::move(out.order);
  reply["revision"] = out.revision;
  reply["updatedAt"] = out.updated_at;
  reply["action"] = out.action;
  h.json(reply);
}

void client_tech_account(Handler& h, RouteMatch& m) {
  const std::string tech_id = m.last_segment();
  const std::int64_t tid = m.tenant_id.value();
  const Json& body = object_body(m);
  h.json(store::locked_section(
      [&](store::LockedConnection& c) { return technicians::update_tech_account(c, tid, tech_id, body); }));
}

void tech_order_update(Handler& h, RouteMatch& m) {
  const technicians::TechSession& session = m.tech.value();
  require_technician_network(h, session.tenant_id);
  object_body(m);
  // The body was read and parsed before any lock; its photos are handed on, not copied.
  Json body = m.body ? std::move(*m.body) : Json::object();
  const std::string order_id = m.last_segment();
  const Json reply = store::locked_section([&](store::LockedConnection& c) {
    return technicians::tech_order_update(c, session.tenant_id, session.tech_id, order_id, body);
  });
  h.json(reply);
}

}  // namespace tavek::http
