#include "server/http/put_handlers.h"

#include "server/http/handler.h"
#include "server/http/route_frame.h"
#include "server/store/document_save.h"
#include "server/technicians/document_follow_up.h"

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

}  // namespace tavek::http::put_handlers
