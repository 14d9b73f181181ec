/*
 * Records an institution's acceptance of the legal text and switches its mobile access. Both
 * handlers work for the tenant id that the institution gate put in the match. Each does its
 * database work in an inner block and commits there, so on success the connection is gone before
 * the reply is written.
 */
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/value.h"
#include "server/config.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_frame.h"
#include "server/http/settings_routes.h"
#include "server/network/network_settings.h"
#include "server/store/audit.h"
#include "server/store/db.h"
#include "server/store/legal.h"
#include "server/technicians/mobile_access.h"

namespace tavek::http {

void client_legal_accept(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = *m.tenant_id;
  // Exact: a manager who read another version has not accepted this one.
  if (value::text_form(value::member(object_body(m), "version")) != server::LEGAL_VERSION) {
    return refuse(h, 409, "تم تحديث النسخة القانونية. افتح السياسات ووافق على النسخة الحالية.");
  }
  std::string accepted_at;
  {
    store::Connection c = store::conn();
    accepted_at = store::accept_legal_policies(c, tid);
    c.commit();
  }
  Json out = Json::object();
  out["ok"] = true;
  out["version"] = server::LEGAL_VERSION;
  out["acceptedAt"] = accepted_at;
  h.json(out);
}

void client_mobile_access_set(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = *m.tenant_id;
  {
    store::Connection c = store::conn();
    if (!c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({tid}))) {
      return refuse(h, 404, "المؤسسة غير موجودة");
    }
    const Json& body = object_body(m);
    const bool enabled = value::is_set(value::member(body, "enabled"));
    // The address goes first: a refused one leaves the switch and the log as they were.
    if (body.contains("publicUrl")) {
      try {
        network::set_configured_public_url(body["publicUrl"]);
      } catch (const ValueError& e) {
        // Just a ValueError is taken as a refused address; another exception leaves the handler.
        return refuse(h, 400, e.what());
      }
    }
    network::set_mobile_access(tid, Json(enabled));
    // Built after the address was set, so an address sent in this very request already picks the
    // internet wording.
    const std::string detail =
        enabled ? std::string("تم تفعيل دخول المؤسسة والفنيين من الجوال عبر ") +
                      (network::configured_public_url().empty() ? "الشبكة المحلية" : "الإنترنت")
                : std::string("تم إيقاف دخول المؤسسة والفنيين من الجوال");
    store::audit(c, tid, "tenant", "mobile_access", detail);
    c.commit();
  }
  // Read after the commit, so the reply shows the settings as they now stand, not as they were
  // sent.
  h.json(technicians::mobile_access_info(tid));
}

}  // namespace tavek::http
