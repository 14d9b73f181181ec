// The owner's routes: the overview, one tenant's diagnostics and e-invoicing status, and the tenant
// accounts (creation, edit, the safe repair of one tenant and the action path under
// /api/admin/tenants/, which knows no actions). The owner gate has run before each.
#include "server/http/routes/owner.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/http/core/handler.h"
#include "server/http/read_services.h"
#include "server/http/routing/gates.h"
#include "server/http/routing/route_frame.h"
#include "server/http/safe_repair.h"
#include "server/security/codes.h"
#include "server/security/secrets.h"
#include "server/store/audit.h"
#include "server/store/client_validation.h"
#include "server/store/db.h"
#include "server/store/records.h"
#include "server/store/tenant_data.h"
#include "server/store/tenant_edit.h"

namespace tavek::http {

namespace {

constexpr std::string_view kBadTenantId = "معرف المؤسسة غير صحيح";
constexpr std::string_view kNoTenant = "المؤسسة غير موجودة";
constexpr const char* kStorage = "normalized-multitenant";

bool tenant_exists(store::Connection& c, std::int64_t id) {
  return c.query_one("SELECT id FROM tenants WHERE id=?", Json::array({id})).has_value();
}

// The owner's report on one tenant, named by the fourth piece of the path.
void admin_tenant_report(Handler& h, const RouteMatch& m, const TenantReportFn& report, const char* member,
                         bool locked) {
  const std::int64_t id = path_id(m, kBadTenantId);
  Json tenant_row;
  Json result;
  // The 404 is written inside the section, before the connection (and the lock) is released.
  auto work = [&](store::Connection& c) {
    const auto row = c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({id}));
    if (!row) {
      refuse(h, 404, kNoTenant);
      return false;
    }
    tenant_row = *row;
    result = report(c, id);
    return true;
  };
  bool found = false;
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
  reply[member] = std::move(result);
  reply["build"] = server::BUILD_ID;
  reply["version"] = server::VERSION;
  h.json(reply);
}

}  // namespace

void admin_tenant_repair(Handler& h, const RouteMatch& m) {
  const std::int64_t id = path_id(m, kBadTenantId);
  std::optional<Json> result = locked_section([&](store::Connection& c) -> std::optional<Json> {
    if (!tenant_exists(c, id)) {
      refuse(h, 404, kNoTenant);
      return std::nullopt;
    }
    return tenant_safe_repair(c, id, "owner");
  });
  if (result) h.json(*result);
}

void admin_create_tenant(Handler& h, const RouteMatch& m) {
  const Json& body = object_body(m);
  const std::string name = text::cut(text::trim(body_text(body, "name")), 180);
  if (name.empty()) return refuse(h, 400, "اسم المؤسسة مطلوب");
  const std::string cr_number = text::cut(text::trim(body_text(body, "crNumber")), 80);
  const Json& phone_sent = body_member(body, "phone");
  const std::string phone = store::normalize_mobile_number(phone_sent);
  if (!store::valid_tenant_mobile_number(phone_sent)) {
    return refuse(h, 400, "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx");
  }
  const std::string entity_type = store::normalize_entity_type(body_member(body, "entityType"));
  const std::string activity = store::normalize_activity(body_member(body, "activity"));
  const std::string access = text::trim(security::normalize_access_code(body_member(body, "accessCode")));
  if (access.empty()) return refuse(h, 400, "أنشئ رمز دخول خاص بالمؤسسة قبل حفظها");
  const std::size_t length = text::length(access);
  if (length < 6 || length > 64) return refuse(h, 400, "رمز دخول المؤسسة يجب أن يكون من 6 إلى 64 خانة");
  // Before the lock: the hash is the slow part of the creation.
  const std::string access_hash = security::hash_secret(access);

  const store::Row row = locked_section([&](store::Connection& c) {
    const std::int64_t id =
        c.query_one("SELECT COALESCE(MAX(id),0)+1 AS next FROM tenants")->at("next").get<std::int64_t>();
    const std::string code = security::make_code(id);
    c.execute(
        "INSERT INTO "
        "tenants(id,tenant_code,cr_number,name,phone,entity_type,activity,created_at,access_code) "
        "VALUES(?,?,?,?,?,?,?,?,?)",
        Json::array({id, code, cr_number, name, phone, store::normalize_entity_type(entity_type),
                     store::normalize_activity(activity), server::now_iso(), access_hash}));
    Json data = store::empty_data(name, phone);
    store::persist_normalized_data(c, id, data, 1);
    store::audit(c, id, "owner", "tenant_create", "تمت إضافة المؤسسة " + name + " بالمعرف " + code);
    return *c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({id}));
  });
  Json out = Json::object();
  out["tenant"] = store::tenant_public(row);
  h.json(out);
}

void admin_tenant_action(Handler& h, const RouteMatch& m) {
  const std::int64_t id = path_id(m, kBadTenantId);
  locked_section([&](store::Connection& c) {
    refuse(h, 404, tenant_exists(c, id) ? std::string_view("إجراء غير معروف") : kNoTenant);
  });
}

void admin_overview(Handler& h, const RouteMatch&) {
  std::vector<store::Row> tenant_rows;
  std::vector<store::Row> audit_rows;
  {
    store::Connection c = store::conn();
    tenant_rows = c.query("SELECT * FROM tenants ORDER BY id");
    audit_rows = store::overview_audit_rows(c);
  }
  Json tenants = Json::array();
  for (const store::Row& row : tenant_rows) tenants.push_back(store::tenant_public(row));
  {
    store::Connection c = store::conn();
    for (Json& item : tenants) {
      const std::int64_t id = item.at("id").get<std::int64_t>();
      item["dataStats"] = store::central_stats(c, id);
      item["zatcaStatus"] = owner_einvoice_status(c, id);
    }
  }
  Json audit = Json::array();
  for (store::Row& row : audit_rows) audit.push_back(std::move(row));
  store::sort_overview_entries(audit);
  if (audit.size() > 160) audit.erase(audit.begin() + 160, audit.end());
  Json reply = Json::object();
  reply["tenants"] = std::move(tenants);
  reply["audit"] = std::move(audit);
  reply["storage"] = kStorage;
  reply["version"] = server::VERSION;
  reply["build"] = server::BUILD_ID;
  h.json(reply);
}

void admin_tenant_diagnostics(Handler& h, const RouteMatch& m) {
  const TenantReportFn diagnostics = tenant_diagnostics();
  if (!diagnostics) {
    answer_unknown_api(h);
    return;
  }
  admin_tenant_report(h, m, diagnostics, "diagnostics", true);
}

void admin_tenant_einvoice_status(Handler& h, const RouteMatch& m) {
  admin_tenant_report(h, m, owner_einvoice_status, "zatca", false);
}

void admin_tenant_edit(Handler& h, RouteMatch& m) {
  // The last piece, not the fourth: /api/admin/tenants/7/x names no tenant.
  const std::optional<std::int64_t> id = text::parse_int(m.last_segment());
  if (!id) return refuse(h, 400, "معرف المؤسسة غير صحيح");
  const Json& body = object_body(m);
  store::TenantEdit edited =
      locked_section([&](store::Connection& c) { return store::edit_tenant(c, *id, body); });
  h.json(store::finish_tenant_edit(*id, std::move(edited)));
}

}  // namespace tavek::http
