#include "server/http/put_handlers.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/text.h"
#include "server/http/core/handler.h"
#include "server/http/routing/gates.h"
#include "server/http/routing/route_frame.h"
#include "server/store/document_save.h"
#include "server/store/tenant_edit.h"
#include "server/technicians/account_update.h"
#include "server/technicians/document_follow_up.h"
#include "server/technicians/order_update.h"
#include "server/technicians/tech_sessions.h"

namespace tavek::http::put_handlers {

void client_data(Handler& h, RouteMatch& m) {
  static const store::DocumentSaveFollowUp follow_up = technicians::document_save_follow_up();
  const Json& body = object_body(m);
  const Json base_revision = body_member(body, "baseRevision");
  // The document is the bulk of the body: it is handed on, not copied. The save takes the lock and
  // its own connection; this route takes neither.
  const store::SaveReply r = store::save_client_data(m.tenant_id.value(), take_body_member(m, "data"),
                                                     base_revision, true, follow_up);
  h.json(r.status, r.body);
}

void tech_order(Handler& h, RouteMatch& m) {
  const technicians::TechSession& session = m.tech.value();
  if (technician_network_refused(h, session.tenant_id)) return;
  object_body(m);
  // The body was read and parsed before any lock; its photos are handed on, not copied.
  Json body = m.body ? std::move(*m.body) : Json::object();
  const technicians::OrderUpdateReply r =
      technicians::tech_order_update(session.tenant_id, session.tech_id, m.last_segment(), std::move(body));
  h.json(r.status, r.payload);
}

void client_tech_account(Handler& h, RouteMatch& m) {
  const std::string tech_id = m.last_segment();
  const technicians::AccountUpdateReply r =
      technicians::update_tech_account(m.tenant_id.value(), tech_id, object_body(m));
  h.json(r.status, r.body);
}

void admin_tenant(Handler& h, RouteMatch& m) {
  // The last piece, not the fourth: /api/admin/tenants/7/x names no tenant.
  const std::optional<std::int64_t> id = text::parse_int(m.last_segment());
  if (!id) return refuse(h, 400, "معرف المؤسسة غير صحيح");
  const store::TenantEditReply r = store::edit_tenant(*id, object_body(m));
  h.json(r.status, r.body);
}

}  // namespace tavek::http::put_handlers
