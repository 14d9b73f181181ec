// Sign-in, sign-out and the secrets behind them: the institution's access code, the technician's
// password and the owner key. Every secret check goes through the login throttle steps, and no code,
// key, password or hash ever reaches a reply, an audit row or a log. Hashing never runs under the
// process-wide lock: one slow hash there would stall every session check of the server.
#include "server/http/routes/accounts.h"

#include <mutex>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_frame.h"
#include "server/network/network_settings.h"
#include "server/security/owner_key.h"
#include "server/security/owner_key_change.h"
#include "server/security/secret_check.h"
#include "server/security/secrets.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "server/security/throttle.h"
#include "server/store/audit.h"
#include "server/store/db.h"
#include "server/store/tenant_accounts.h"
#include "server/technicians/sign_in.h"
#include "server/technicians/tech_sessions.h"

namespace tavek::http {

namespace {

Json ok_reply() {
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

}  // namespace

void client_login(Handler& h, const RouteMatch& m) {
  // The allow-list opens this path to other devices while any institution has mobile access on;
  // an institution that has it off is still only reachable from its own computer.
  const auto reachable = [&](std::int64_t id) {
    return h.is_local_request() || network::mobile_access_enabled(id);
  };
  h.json(store::tenant_sign_in(h.view(), reachable, object_body(m)));
}

void client_change_access_code(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = *m.tenant_id;
  const Json& body = object_body(m);
  h.json(store::change_tenant_access_code(h.view(), tid, body));
}

void client_logout(Handler& h, const RouteMatch&) {
  const std::string token = security::get_bearer(h.view());
  const std::optional<Json> tid = security::session_value(security::session_stores().client_sessions, token,
                                                          security::CLIENT_IDLE_MINUTES);
  if (!token.empty()) security::end_session(security::session_stores().client_sessions, token);
  if (tid && tid->is_number_integer()) {
    store::audit_alone(tid->get<std::int64_t>(), "tenant", "client_logout", "تم تسجيل خروج مدير المؤسسة");
  }
  h.json(ok_reply());
}

void admin_login(Handler& h, const RouteMatch& m) {
  const Json& body = object_body(m);
  const std::string key = body_text(body, "admin_key");
  const security::ThrottleRule rule{"owner",
                                    "owner",
                                    security::kLoginWait,
                                    security::kLoginLock,
                                    "مفتاح المالك غير صحيح",
                                    [&] {
                                      store::audit_alone(
                                          std::nullopt, "security", "owner_login_failed",
                                          "محاولة دخول مالك غير ناجحة من " + security::client_ip(h.view()));
                                    },
                                    true};
  security::run_secret_check(h.view(), rule, [&](const security::SettleSuccess&) {
    return security::admin_key_ok(key) ? security::SecretCheck::Passed : security::SecretCheck::Failed;
  });
  Json out = Json::object();
  out["token"] = security::new_session(security::session_stores().admin_sessions, "owner",
                                       security::ADMIN_SESSION_HOURS, security::ADMIN_IDLE_MINUTES);
  out["sessionHours"] = security::ADMIN_SESSION_HOURS;
  h.json(out);
}

void admin_change_owner_key(Handler& h, const RouteMatch& m) {
  const auto audit = [](std::string_view actor, std::string_view action, std::string_view detail) {
    store::audit_alone(std::nullopt, actor, action, detail);
  };
  h.json(security::change_owner_key(h.view(), object_body(m), audit));
}

void admin_logout(Handler& h, const RouteMatch&) {
  const std::string token = security::get_bearer(h.view());
  if (!token.empty()) security::end_session(security::session_stores().admin_sessions, token);
  h.json(ok_reply());
}

void tech_login(Handler& h, const RouteMatch& m) {
  h.json(technicians::tech_login(h.view(), h.is_local_request(), object_body(m)));
}

void tech_logout(Handler& h, const RouteMatch&) {
  technicians::tech_logout(h.view());
  h.json(ok_reply());
}

}  // namespace tavek::http
