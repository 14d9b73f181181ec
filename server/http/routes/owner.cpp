// The owner's routes: the overview, one tenant's diagnostics and e-invoicing status, and the tenant
// accounts (creation, edit, the safe repair of one tenant and the action path under
// /api/admin/tenants/, which knows no actions). The owner gate has run before each.
#include "server/http/routes/owner.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/einvoice/production/owner_status.h"
#include "server/http/core/handler.h"
#include "server/http/routing/gates.h"
#include "server/http/routing/route_frame.h"
#include "server/recovery/diagnostics.h"
#include "server/recovery/safe_repair.h"
#include "server/release.h"
#include "server/security/codes.h"
#include "server/security/secrets.h"
#include "server/store/audit.h"
#include "server/store/client_validation.h"
#include "server/store/db.h"
#include "server/store/records.h"
#include "server/store/schema.h"
#include "server/store/tenant_accounts.h"
#include "server/store/tenant_data.h"
#include "server/store/tenant_edit.h"

namespace tavek::http {

namespace {

// Answers the owner's requests about tenants, from the overview of them all to reports, creation,
// edit and repair of one. Handlers for one tenant parse its id from the path before opening a
// store section, then check or change the tenant inside it. Most replies are assembled after the
// section has closed, from rows carried out of it. The two report routes share one template, which
// decides from the report function's signature whether to lock.
constexpr std::string_view kBadTenantId = "معرف المؤسسة غير صحيح";
constexpr std::string_view kNoTenant = "المؤسسة غير موجودة";

// The owner's report on one tenant, named by the fourth piece of the path: under the lock when the
// report takes the locked connection, without it otherwise.
template <class C>
void admin_tenant_report(Handler& h, const RouteMatch& m, Json (*report)(C&, std::int64_t),
                         const char* member) {
  // Parsed before any section opens, so a malformed id is refused without a connection or a lock.
  const std::int64_t id = path_id(m, kBadTenantId);
  Json tenant_row;
  Json result;
  // The existence check and the report share one connection, and the refusal is thrown before the
  // report runs for an unknown tenant.
  auto work = [&](C& c) {
    const auto row = store::tenant_row(c, id);
    if (!row) throw Refusal(RefusalKind::NotFound, std::string(kNoTenant));
    tenant_row = *row;
    result = report(c, id);
  };
  // C is deduced from the report's own parameter, and only the matching branch is compiled.
  // Changing that parameter's type therefore changes whether the route takes the lock.
  if constexpr (std::is_same_v<C, store::LockedConnection>) {
    store::locked_section(work);
  } else {
    store::unlocked_section(work);
  }
  Json tenant = Json::object();
  tenant["id"] = id;
  // at() throws if the row lacks the column, where a lookup with [] on this non-const object would
  // quietly add a null.
  tenant["tenantCode"] = tenant_row.at("tenant_code");
  tenant["name"] = tenant_row.at("name");
  Json reply = Json::object();
  reply["tenant"] = std::move(tenant);
  reply[member] = std::move(result);
  reply["build"] = server::BUILD_ID;
  reply["version"] = server::VERSION;
  h.json(reply);
}

}  // namespace

void admin_tenant_repair(Handler& h, const RouteMatch& m) {
  const std::int64_t id = path_id(m, kBadTenantId);
  h.json(store::locked_section([&](store::LockedConnection& c) {
    // Checked under the same lock as the repair, so no other holder of the lock can remove the
    // tenant between the two.
    if (!store::tenant_exists(c, id)) throw Refusal(RefusalKind::NotFound, std::string(kNoTenant));
    return recovery::tenant_safe_repair(c, id, "owner");
  }));
}

void admin_create_tenant(Handler& h, const RouteMatch& m) {
  // The body is turned into a NewTenant before the lock, which then covers only the creation
  // itself.
  const store::NewTenant tenant = store::new_tenant_from(object_body(m));
  const store::Row row =
      store::locked_section([&](store::LockedConnection& c) { return store::create_tenant(c, tenant); });
  Json out = Json::object();
  out["tenant"] = store::tenant_public(row);
  h.json(out);
}

// Ends in a refusal for every request. With /api/admin/tenants/7/x, the fourth piece gives 7: if
// tenant 7 exists the message says the action is unknown, otherwise that the tenant is missing.
// Both are NotFound, so only the text tells them apart.
void admin_tenant_action(Handler&, const RouteMatch& m) {
  const std::int64_t id = path_id(m, kBadTenantId);
  store::locked_section([&](store::LockedConnection& c) {
    throw Refusal(RefusalKind::NotFound,
                  std::string(store::tenant_exists(c, id) ? std::string_view("إجراء غير معروف") : kNoTenant));
  });
}

void admin_overview(Handler& h, const RouteMatch&) {
  std::vector<store::Row> tenant_rows;
  std::vector<store::Row> audit_rows;
  // The rows are copied out first and the public views built with no section open. The figures
  // come from a second section, so they can be newer than the rows they are attached to.
  store::unlocked_section([&](store::UnlockedConnection& c) {
    tenant_rows = store::tenant_rows(c);
    audit_rows = store::overview_audit_rows(c);
  });
  Json tenants = Json::array();
  for (const store::Row& row : tenant_rows) tenants.push_back(store::tenant_public(row));
  store::unlocked_section([&](store::UnlockedConnection& c) {
    for (Json& item : tenants) {
      // The id is read back from the public view, so tenant_public must keep an integer "id" or
      // this throws and the whole overview fails.
      const std::int64_t id = item.at("id").get<std::int64_t>();
      item["dataStats"] = store::central_stats(c, id);
      item["zatcaStatus"] = einvoice::owner_zatca_tenant_status(c, id);
    }
  });
  Json audit = Json::array();
  for (store::Row& row : audit_rows) audit.push_back(std::move(row));
  // Sorting has to come before the cut, since the cut keeps the first 160 entries in sorted order.
  // With 200 entries the last 40 go; with 160 or fewer nothing is erased.
  store::sort_overview_entries(audit);
  if (audit.size() > 160) audit.erase(audit.begin() + 160, audit.end());
  Json reply = Json::object();
  reply["tenants"] = std::move(tenants);
  reply["audit"] = std::move(audit);
  reply["storage"] = store::kStorageName;
  reply["version"] = server::VERSION;
  reply["build"] = server::BUILD_ID;
  h.json(reply);
}

// Uses the same report function as the institution's own diagnostics route, so a change to its
// result shows in both.
void admin_tenant_diagnostics(Handler& h, const RouteMatch& m) {
  admin_tenant_report(h, m, recovery::tenant_diagnostics, "diagnostics");
}

// The overview calls this same status function for each tenant under "zatcaStatus"; here the
// result goes under "zatca".
void admin_tenant_einvoice_status(Handler& h, const RouteMatch& m) {
  admin_tenant_report(h, m, einvoice::owner_zatca_tenant_status, "zatca");
}

void admin_tenant_edit(Handler& h, RouteMatch& m) {
  // The last piece, not the fourth: /api/admin/tenants/7/x names no tenant.
  const std::optional<std::int64_t> id = text::parse_int(m.last_segment());
  if (!id) throw Refusal(RefusalKind::Invalid, std::string(kBadTenantId));
  const Json& body = object_body(m);
  // Only the edit runs under the lock. Its outcome is then moved into finish_tenant_edit, which
  // runs after the release and supplies the reply, so a refused edit never reaches it.
  store::TenantEdit edited =
      store::locked_section([&](store::LockedConnection& c) { return store::edit_tenant(c, *id, body); });
  h.json(store::finish_tenant_edit(*id, std::move(edited)));
}

}  // namespace tavek::http
