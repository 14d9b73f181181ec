// The owner's tenant accounts: creation, the safe repair of one tenant and the action path under
// /api/admin/tenants/, which knows no actions. The owner gate has run before each.
#include <optional>
#include <string>

#include "base/text.h"
#include "server/dates.h"
#include "server/http/account_routes.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_frame.h"
#include "server/http/safe_repair.h"
#include "server/security/codes.h"
#include "server/security/secrets.h"
#include "server/store/audit.h"
#include "server/store/client_validation.h"
#include "server/store/tenant_data.h"

namespace tavek::http {

namespace {

constexpr std::string_view kBadTenantId = "معرف المؤسسة غير صحيح";
constexpr std::string_view kNoTenant = "المؤسسة غير موجودة";

bool tenant_exists(store::Connection& c, std::int64_t id) {
  return c.query_one("SELECT id FROM tenants WHERE id=?", Json::array({id})).has_value();
}

}  // namespace

// Repairs one tenant inside the locked section. The id is read first, so a malformed path throws
// before the lock is taken. An empty result means the 404 has already been written, and the last
// line then stays silent so that the request gets a single reply.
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

// Creates a tenant with its first document. The fields are checked and the code is hashed before
// the lock; inside it the id is chosen and the row, the document and the audit entry are written
// on one connection.
void admin_create_tenant(Handler& h, const RouteMatch& m) {
  const Json& body = object_body(m);
  // Trimmed before the cut, so blanks in front do not use up the 180; a name of blanks alone
  // becomes empty and is refused.
  const std::string name = text::cut(text::trim(body_text(body, "name")), 180);
  if (name.empty()) return refuse(h, 400, "اسم المؤسسة مطلوب");
  const std::string cr_number = text::cut(text::trim(body_text(body, "crNumber")), 80);
  // The value as sent is what gets validated, while its normalised form is what gets stored.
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
    // An empty table gives 1 and a highest id of 7 gives 8. Choosing the id and inserting the row
    // must stay in the same locked section, or two creations at once could pick the same id.
    const std::int64_t id =
        c.query_one("SELECT COALESCE(MAX(id),0)+1 AS next FROM tenants")->at("next").get<std::int64_t>();
    // The tenant code is derived from the id, so the id has to be known before the INSERT.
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
    // Read back so that the reply is built from the stored row, including columns the INSERT did
    // not name. The row is returned by value and outlives the connection.
    return *c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({id}));
  });
  Json out = Json::object();
  out["tenant"] = store::tenant_public(row);
  h.json(out);
}

// Answers 404 in both cases; the lookup only decides whether the text blames the action or the
// tenant. A malformed id throws before the lock.
void admin_tenant_action(Handler& h, const RouteMatch& m) {
  const std::int64_t id = path_id(m, kBadTenantId);
  locked_section([&](store::Connection& c) {
    refuse(h, 404, tenant_exists(c, id) ? std::string_view("إجراء غير معروف") : kNoTenant);
  });
}

}  // namespace tavek::http
