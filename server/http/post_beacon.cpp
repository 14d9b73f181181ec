// The data-save beacon: the page's last save as it closes. It cannot set headers, so the
// institution session comes in the body, and a revision conflict is an ordinary reply the page can
// still read.
#include <string>

#include "server/config.h"
#include "server/http/account_routes.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_frame.h"
#include "server/security/sessions.h"
#include "server/store/document_save.h"
#include "server/technicians/document_follow_up.h"

namespace tavek::http {

void client_beacon(Handler& h, const RouteMatch& m) {
  static const store::DocumentSaveFollowUp follow_up = technicians::document_save_follow_up();
  const Json& body = object_body(m);
  // Only the body's token counts: a header session does not stand in for it.
  const std::optional<Json> tenant = security::session_value(
      security::session_stores().client_sessions, body_text(body, "token"), server::CLIENT_IDLE_MINUTES);
  if (!tenant || !tenant->is_number_integer()) return refuse(h, 401, "جلسة غير صالحة");
  // The save takes the lock and its own connection; this route takes neither.
  const store::SaveReply r = store::save_client_data(tenant->get<std::int64_t>(), body_member(body, "data"),
                                                     body_member(body, "baseRevision"), false, follow_up);
  h.json(r.status, r.body);
}

}  // namespace tavek::http
