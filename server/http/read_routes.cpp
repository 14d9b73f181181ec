/*
 * Answers the GET requests for the health report, for one institution's own records and for the
 * owner's view of institutions. A route takes the tenant id from the gate's match or from the
 * path, copies rows out through a short-lived connection and builds its JSON from those copies.
 * The routes that call ensure_preventive_orders, and the diagnostics, do their database work
 * inside locked_section; the plain reads open a connection of their own. The two owner routes for
 * a single tenant share admin_tenant_report, passing it the report, its reply key and whether to
 * lock.
 */
#include "server/http/read_routes.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/url_parts.h"
#include "base/value.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/http/core/admission.h"
#include "server/http/core/handler.h"
#include "server/http/read_services.h"
#include "server/http/routing/gates.h"
#include "server/http/routing/route_frame.h"
#include "server/network/network_settings.h"
#include "server/security/backups.h"
#include "server/store/audit.h"
#include "server/store/db.h"
#include "server/store/records.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_data.h"
#include "server/technicians/mobile_access.h"
#include "server/technicians/preventive.h"

namespace tavek::http {

namespace {

// Sent as "storage" by health_report, client_data and admin_overview, so a change here shows in
// all three replies.
constexpr const char* kStorage = "normalized-multitenant";
constexpr const char* kSessionEnded = "انتهت جلسة الدخول";
constexpr const char* kBadTenantId = "معرف المؤسسة غير صحيح";
constexpr const char* kTenantMissing = "المؤسسة غير موجودة";

// The tenant whose institution session passed the route's gate.
std::int64_t tenant_of(const RouteMatch& m) { return m.tenant_id.value(); }

// The handler lets other devices reach the institution's session and data while any institution has
// mobile access on; an institution whose own switch is off stays on its own computer.
bool refused_from_other_device(Handler& h, std::int64_t tenant_id) {
  // A local request passes without the tenant's switch being looked up. On true the refusal has
  // been handed to deny_remote, so the caller must return without writing a reply of its own.
  if (h.is_local_request() || network::mobile_access_enabled(tenant_id)) return false;
  deny_remote(h, h.path());
  return true;
}

// Takes an integer as it stands and parses the text form of anything else, so a revision stored as
// the text 17 still gives 17. What cannot be parsed throws, because returning 0 would look the
// same as a tenant without a tenant_meta row in client_session.
std::int64_t whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (auto n = text::parse_int(value::text_form(v))) return *n;
  throw std::runtime_error("stored revision is not a whole number");
}

// The owner's report on one tenant, named by the fourth piece of the path.
void admin_tenant_report(Handler& h, const RouteMatch& m, const TenantReportFn& report, const char* member,
                         bool locked) {
  // Read before any connection or lock is taken, so a malformed id never waits for other work.
  const std::int64_t id = path_id(m, kBadTenantId);
  Json tenant_row;
  Json result;
  // The 404 is written inside the section, before the connection (and the lock) is released.
  auto work = [&](store::Connection& c) {
    const auto row = c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({id}));
    if (!row) {
      refuse(h, 404, kTenantMissing);
      // False tells the code after the section that the 404 is already written; it must not reply
      // again.
      return false;
    }
    tenant_row = *row;
    result = report(c, id);
    return true;
  };
  bool found = false;
  // Both branches run the same work; only the lock differs. The unlocked branch has to open and
  // commit its own connection, and it commits on the not-found path too.
  if (locked) {
    found = locked_section(work);
  } else {
    store::Connection c = store::conn();
    found = work(c);
    c.commit();
  }
  if (!found) return;
  Json tenant = Json::object();
  tenant["id"] = id;
  tenant["tenantCode"] = tenant_row.at("tenant_code");
  tenant["name"] = tenant_row.at("name");
  Json reply = Json::object();
  reply["tenant"] = std::move(tenant);
  // The caller picks the key, "diagnostics" or "zatca", so the two reports share one envelope of
  // tenant, build and version.
  reply[member] = std::move(result);
  reply["build"] = server::BUILD_ID;
  reply["version"] = server::VERSION;
  h.json(reply);
}

}  // namespace

// Within the security object only networkMode is read from the configuration. The other members
// are literals, so a change to the hashing or the login limit elsewhere does not show here until
// this function is edited as well.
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
  r["storage"] = kStorage;
  r["sessions"] = "expiring";
  // Outside "lan" mode this is false without the switches being asked.
  r["mobileAccess"] = cfg.NETWORK_MODE == "lan" && network::mobile_access_enabled();
  r["runProfile"] = cfg.TAVEK_RUN_PROFILE;
  r["security"] = std::move(security);
  return r;
}

namespace read_routes {

void health(Handler& h, const RouteMatch&) { h.json(health_report()); }

void client_update(Handler& h, const RouteMatch&) {
  // One copy is taken and then both tested and called, so uninstalling the check in between cannot
  // leave an empty function to call.
  const UpdateCheckFn check = check_for_update();
  if (!check) {
    answer_unknown_api(h);
    return;
  }
  const url::QueryParams params = url::parse_query(h.request().target);
  // The channel is trimmed and lowered before it is compared, so "TEST" counts as "test"; a
  // missing parameter becomes "stable", and so does any unknown name on the next line.
  std::string channel = text::lower(text::trim(url::first_query_value(params, "channel").value_or("stable")));
  if (channel != "test") channel = "stable";
  const std::string& profile = server::config().TAVEK_RUN_PROFILE;
  // The run profile has the last word: "test" survives only under the two profiles named here,
  // whatever the request asked for.
  if (profile != "developer" && profile != "subscription_test") channel = "stable";
  h.json(check(channel));
}

void client_session(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = tenant_of(m);
  if (refused_from_other_device(h, tid)) return;
  std::optional<store::Row> tenant;
  std::int64_t revision = 0;
  locked_section([&](store::Connection& c) {
    tenant = c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({tid}));
    // This leaves only the lambda. The empty tenant is what leads to the 401 below, once the
    // section has ended.
    if (!tenant) return;
    // Runs before the revision is read, so the reply carries the number as it stands after any
    // orders were created.
    technicians::ensure_preventive_orders(c, tid);
    const auto meta = c.query_one("SELECT revision FROM tenant_meta WHERE tenant_id=?", Json::array({tid}));
    // Without a tenant_meta row the revision stays 0.
    if (meta) revision = whole_number(meta->at("revision"));
  });
  // A session that outlived its tenant is over.
  if (!tenant) {
    refuse(h, 401, kSessionEnded);
    return;
  }
  Json reply = Json::object();
  reply["tenant"] = store::tenant_public(*tenant);
  reply["revision"] = revision;
  h.json(reply);
}

void client_data(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = tenant_of(m);
  if (refused_from_other_device(h, tid)) return;
  // Data, revision and update time come from one call under the lock, so the reply cannot pair a
  // document with another save's revision.
  technicians::PreventiveOrders r =
      locked_section([&](store::Connection& c) { return technicians::ensure_preventive_orders(c, tid); });
  Json reply = Json::object();
  reply["data"] = std::move(r.data);
  reply["revision"] = r.revision;
  reply["updatedAt"] = std::move(r.updated_at);
  reply["storage"] = kStorage;
  // A result that is not an array counts as 0; an array of three orders gives 3.
  reply["preventiveCreated"] = r.made.is_array() ? r.made.size() : 0;
  h.json(reply);
}

void client_mobile_access(Handler& h, const RouteMatch& m) {
  h.json(technicians::mobile_access_info(tenant_of(m)));
}

void client_backups(Handler& h, const RouteMatch& m) {
  std::vector<store::Row> rows;
  {
    // The inner block ends the connection's life before the list is built and the reply written;
    // the rows are copies and outlive it.
    store::Connection c = store::conn();
    rows = store::recent_backup_rows(c, tenant_of(m));
  }
  Json list = Json::array();
  for (const store::Row& row : rows) list.push_back(security::backup_list_item(row));
  Json reply = Json::object();
  reply["backups"] = std::move(list);
  h.json(reply);
}

void client_activity(Handler& h, const RouteMatch& m) {
  Json list;
  {
    store::Connection c = store::conn();
    list = store::tenant_activity(c, tenant_of(m));
  }
  Json reply = Json::object();
  reply["activity"] = std::move(list);
  h.json(reply);
}

void client_diagnostics(Handler& h, const RouteMatch& m) {
  const TenantReportFn diagnostics = tenant_diagnostics();
  if (!diagnostics) {
    answer_unknown_api(h);
    return;
  }
  const std::int64_t tid = tenant_of(m);
  // The section is an argument, so it finishes and releases the lock before json starts writing.
  h.json(locked_section([&](store::Connection& c) { return diagnostics(c, tid); }));
}

void client_legal(Handler& h, const RouteMatch& m) {
  Json state;
  {
    store::Connection c = store::conn();
    state = store::legal_state(c, tenant_of(m));
  }
  h.json(state);
}

void admin_tenant_diagnostics(Handler& h, const RouteMatch& m) {
  const TenantReportFn diagnostics = tenant_diagnostics();
  if (!diagnostics) {
    answer_unknown_api(h);
    return;
  }
  // The diagnostics are declared to run under the process-wide lock, hence true.
  admin_tenant_report(h, m, diagnostics, "diagnostics", true);
}

void admin_tenant_einvoice_status(Handler& h, const RouteMatch& m) {
  // Needs no check for an installed function, since owner_einvoice_status falls back to a default
  // record by itself. It runs without the process-wide lock.
  admin_tenant_report(h, m, owner_einvoice_status, "zatca", false);
}

void admin_overview(Handler& h, const RouteMatch&) {
  std::vector<store::Row> tenant_rows;
  std::vector<store::Row> audit_rows;
  {
    // Rows are read on a first connection, which is released while the public records are built.
    // The statistics come from a second one, so they can be slightly newer than the tenant rows
    // beside them.
    store::Connection c = store::conn();
    tenant_rows = c.query("SELECT * FROM tenants ORDER BY id");
    audit_rows = store::overview_audit_rows(c);
  }
  Json tenants = Json::array();
  for (const store::Row& row : tenant_rows) tenants.push_back(store::tenant_public(row));
  {
    store::Connection c = store::conn();
    for (Json& item : tenants) {
      // Relies on tenant_public writing a numeric "id"; without it this throws and the whole
      // overview fails.
      const std::int64_t id = item.at("id").get<std::int64_t>();
      item["dataStats"] = store::central_stats(c, id);
      item["zatcaStatus"] = owner_einvoice_status(c, id);
    }
  }
  Json audit = Json::array();
  for (store::Row& row : audit_rows) audit.push_back(std::move(row));
  store::sort_overview_entries(audit);
  // The cut must follow the sort, because it keeps the front of the list: of 200 entries the first
  // 160 in sorted order remain.
  if (audit.size() > 160) audit.erase(audit.begin() + 160, audit.end());
  Json reply = Json::object();
  reply["tenants"] = std::move(tenants);
  reply["audit"] = std::move(audit);
  reply["storage"] = kStorage;
  reply["version"] = server::VERSION;
  reply["build"] = server::BUILD_ID;
  h.json(reply);
}

}  // namespace read_routes

}  // namespace tavek::http
