// Production preparation routes. Production itself stays locked: nothing here contacts the
// authority, and the activation route refuses every institution.
#include "server/einvoice/production_identity.h"
#include "server/einvoice/production_readiness.h"
#include "server/http/einvoice_routes.h"
#include "server/http/handler.h"
#include "server/http/route_frame.h"

namespace tavek::http {

void client_zatca_production_readiness(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  const Json report = locked_section(
      [&](store::Connection& c) { return einvoice::detail::zatca_production_readiness(c, tenant_id); });
  h.json(report);
}

void client_zatca_production_save(Handler& h, const RouteMatch& m) {
  // A body that is no object is refused before the lock, so not even a profile row is written.
  const Json& body = object_body(m);
  run_einvoice_action(h, m, [&](store::Connection& c, std::int64_t tenant_id) {
    return einvoice::detail::zatca_save_production_preparation(c, tenant_id, body);
  });
}

void client_zatca_production_activate(Handler& h, const RouteMatch&) {
  refuse(h, 403,
         "Production hard lock: RC2.9.6 لا يسمح بتفعيل أو إرسال أي طلب حقيقي إلى ZATCA. محاكاة التفعيل محلية "
         "فقط.");
}

}  // namespace tavek::http
