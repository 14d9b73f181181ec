// The institution's own routes: the health report its launcher polls, its session, its data read
// and whole-document save (also as the beacon of a closing page), its activity, diagnostics and legal
// acceptance, and its mobile-access switch.
#include "server/http/routes/institution.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/refusal.h"
#include "base/text.h"
#include "base/url_parts.h"
#include "base/value.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/http/core/admission.h"
#include "server/http/core/handler.h"
#include "server/http/routing/gates.h"
#include "server/http/routing/route_frame.h"
#include "server/network/network_settings.h"
#include "server/recovery/diagnostics.h"
#include "server/release.h"
#include "server/security/backups.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "server/store/audit.h"
#include "server/store/db.h"
#include "server/store/document_save.h"
#include "server/store/legal.h"
#include "server/store/records.h"
#include "server/store/schema.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_accounts.h"
#include "server/store/tenant_data.h"
#include "server/store/tenant_edit.h"
#include "server/technicians/account_update.h"
#include "server/technicians/document_follow_up.h"
#include "server/technicians/mobile_access.h"
#include "server/technicians/order_update.h"
#include "server/technicians/preventive.h"
#include "server/technicians/tech_sessions.h"

namespace tavek::http {

namespace {

constexpr const char* kSessionEnded = "انتهت جلسة الدخول";

// The tenant whose institution session passed the route's gate.
std::int64_t tenant_of(const RouteMatch& m) { return m.tenant_id.value(); }

// The handler lets other devices reach the institution's session and data while any institution has
// mobile access on; an institution whose own switch is off stays on its own computer.
bool refused_from_other_device(Handler& h, std::int64_t tenant_id) {
  if (h.is_local_request() || network::mobile_access_enabled(tenant_id)) return false;
  deny_remote(h, h.path());
  return true;
}

// The whole-document save: a document that is not an object is refused before the lock and the
// checks that read nothing stored are made before it too (other saves wait while one holds it);
// the save runs inside it, and the technicians are alerted once it is committed and released.
void answer_document_save(Handler& h, std::int64_t tenant_id, Json data, const Json& base_revision,
                          bool conflict_is_error) {
  static const store::DocumentSaveFollowUp follow_up = technicians::document_save_follow_up();
  store::check_document_object(data);
  const store::CheckedDocument checked = store::check_posted_document(data);
  store::SaveOutcome out = store::locked_section([&](store::LockedConnection& c) {
    return store::save_client_data(c, tenant_id, data, base_revision, conflict_is_error, follow_up, &checked);
  });
  store::publish_save_alerts(tenant_id, out, follow_up);
  h.json(out.body);
  // Freeing a large posted document takes as long as a tenth of its save: the reply keeps it, to be
  // freed once the client has its bytes.
  h.reply().keep(std::make_shared<Json>(std::move(data)));
}

std::int64_t whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (auto n = text::parse_int(value::text_form(v))) return *n;
  throw std::runtime_error("stored revision is not a whole number");
}

// The session read's rows. Nothing is due for a tenant whose preventive pass would store nothing,
// and then the read needs no lock (see snapshot_section); on a locked connection the pass runs
// first, so the revision counts what it stored.
struct SessionRead {
  std::optional<store::Row> tenant;
  std::int64_t revision = 0;
};

template <class C>
std::optional<SessionRead> read_session(C& c, std::int64_t tid) {
  SessionRead r;
  r.tenant = store::tenant_row(c, tid);
  if (!r.tenant) return r;
  if constexpr (std::is_same_v<C, store::LockedConnection>)
    technicians::ensure_preventive_orders(c, tid);
  else if (technicians::preventive_work_due(c, tid))
    return std::nullopt;
  if (const std::optional<Json> stored = store::stored_revision_value(c, tid))
    r.revision = whole_number(*stored);
  return r;
}

}  // namespace

Json health_report() {
  const server::ServerConfig& cfg = server::config();
  Json security = Json::object();
  security["credentialHash"] = "PBKDF2-SHA256";
  security["backupIntegrity"] = "HMAC-SHA256";
  security["loginRateLimit"] = true;
  security["remoteScope"] = "technician+institution-mobile; owner-via-owner-gateway";
  security["publicGatewaySafe"] = true;
  security["preventiveMaintenance"] = true;
  security["customerSignature"] = true;
  security["networkMode"] = cfg.NETWORK_MODE;
  security["finalQA"] = true;
  Json r = Json::object();
  r["ok"] = true;
  r["version"] = server::VERSION;
  r["build"] = server::BUILD_ID;
  r["instanceId"] = cfg.INSTANCE_ID;
  r["time"] = server::now_iso();
  r["storage"] = store::kStorageName;
  r["sessions"] = "expiring";
  r["mobileAccess"] = cfg.NETWORK_MODE == "lan" && network::mobile_access_enabled();
  r["runProfile"] = cfg.TAVEK_RUN_PROFILE;
  r["security"] = std::move(security);
  return r;
}

void health(Handler& h, const RouteMatch&) { h.json(health_report()); }

void client_session(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = tenant_of(m);
  if (refused_from_other_device(h, tid)) return;
  SessionRead r =
      store::snapshot_section([&](store::UnlockedConnection& c) { return read_session(c, tid); },
                              [&](store::LockedConnection& c) { return read_session(c, tid).value(); });
  // A session that outlived its tenant is over.
  if (!r.tenant) throw Refusal(RefusalKind::Unauthorized, kSessionEnded);
  Json reply = Json::object();
  reply["tenant"] = store::tenant_public(*r.tenant);
  reply["revision"] = r.revision;
  h.json(reply);
}

void client_data(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = tenant_of(m);
  if (refused_from_other_device(h, tid)) return;
  technicians::PreventiveOrders r = store::snapshot_section(
      [&](store::UnlockedConnection& c) { return technicians::preventive_orders_unless_due(c, tid); },
      [&](store::LockedConnection& c) { return technicians::ensure_preventive_orders(c, tid); });
  Json reply = Json::object();
  // Room for every member first: the members' names are const, so growing the object would copy
  // the whole document each time instead of moving it.
  reply.get_ref<Json::object_t&>().reserve(5);
  reply["data"] = std::move(r.data);
  reply["revision"] = r.revision;
  reply["updatedAt"] = std::move(r.updated_at);
  reply["storage"] = store::kStorageName;
  reply["preventiveCreated"] = r.made.is_array() ? r.made.size() : 0;
  h.json(std::move(reply));
}

void client_mobile_access(Handler& h, const RouteMatch& m) {
  h.json(technicians::mobile_access_info(tenant_of(m)));
}

void client_activity(Handler& h, const RouteMatch& m) {
  Json list = store::unlocked_section(
      [&](store::UnlockedConnection& c) { return store::tenant_activity(c, tenant_of(m)); });
  Json reply = Json::object();
  reply["activity"] = std::move(list);
  h.json(reply);
}

void client_diagnostics(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = tenant_of(m);
  h.json(store::locked_section(
      [&](store::LockedConnection& c) { return recovery::tenant_diagnostics(c, tid); }));
}

void client_legal(Handler& h, const RouteMatch& m) {
  h.json(store::unlocked_section(
      [&](store::UnlockedConnection& c) { return store::legal_state(c, tenant_of(m)); }));
}

void client_legal_accept(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = *m.tenant_id;
  // Exact: a manager who read another version has not accepted this one.
  if (value::text_form(value::member(object_body(m), "version")) != store::LEGAL_VERSION)
    throw Refusal(RefusalKind::Conflict,
                  "تم تحديث النسخة القانونية. افتح السياسات ووافق على النسخة الحالية.");
  const std::string accepted_at = store::unlocked_section(
      [&](store::UnlockedConnection& c) { return store::accept_legal_policies(c, tid); });
  Json out = Json::object();
  out["ok"] = true;
  out["version"] = store::LEGAL_VERSION;
  out["acceptedAt"] = accepted_at;
  h.json(out);
}

void client_mobile_access_set(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = *m.tenant_id;
  // The setting and its audit row are one read-modify-write: under the lock, as every other one.
  store::locked_section([&](store::LockedConnection& c) {
    if (!store::tenant_exists(c, tid)) throw Refusal(RefusalKind::NotFound, "المؤسسة غير موجودة");
    const Json& body = object_body(m);
    const bool enabled = value::is_set(value::member(body, "enabled"));
    // The address goes first: a refused one leaves the switch and the log as they were.
    if (body.contains("publicUrl"))
      network::set_public_url_for_institution(body["publicUrl"], store::several_tenants(c));
    network::set_mobile_access(tid, Json(enabled));
    const std::string detail =
        enabled ? std::string("تم تفعيل دخول المؤسسة والفنيين من الجوال عبر ") +
                      (network::configured_public_url().empty() ? "الشبكة المحلية" : "الإنترنت")
                : std::string("تم إيقاف دخول المؤسسة والفنيين من الجوال");
    store::audit(c, tid, "tenant", "mobile_access", detail);
  });
  h.json(technicians::mobile_access_info(tid));
}

void client_beacon(Handler& h, const RouteMatch& m) {
  const Json& body = object_body(m);
  // Only the body's token counts: a header session does not stand in for it.
  const std::optional<Json> tenant = security::session_value(
      security::session_stores().client_sessions, body_text(body, "token"), security::CLIENT_IDLE_MINUTES);
  if (!tenant || !tenant->is_number_integer()) throw Refusal(RefusalKind::Unauthorized, "جلسة غير صالحة");
  answer_document_save(h, tenant->get<std::int64_t>(), body_member(body, "data"),
                       body_member(body, "baseRevision"), false);
}

void client_data_save(Handler& h, RouteMatch& m) {
  const Json& body = object_body(m);
  const Json base_revision = body_member(body, "baseRevision");
  // The document is the bulk of the body: it is handed on, not copied.
  answer_document_save(h, *m.tenant_id, take_body_member(m, "data"), base_revision, true);
}

}  // namespace tavek::http
