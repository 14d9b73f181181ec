#include "server/store/tenant_edit.h"

#include <optional>
#include <string>

#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/security/secrets.h"
#include "server/security/sessions.h"
#include "server/security/throttle.h"
#include "server/store/audit.h"
#include "server/store/client_validation.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_accounts.h"

namespace tavek::store {

namespace {

// The body's member when sent, else the stored column; with keep_on_null a null counts as not sent.
const Json& sent_or_stored(const Json& body, const char* member, const Row& row, const char* column,
                           bool keep_on_null) {
  static const Json empty = "";
  const Json* v = value::member(body, member);
  if (v != nullptr && !(keep_on_null && v->is_null())) return *v;
  const Json* stored = value::member(row, column);
  return stored != nullptr && !stored->is_null() ? *stored : empty;
}

std::string cut_text(const Json& v, std::size_t limit) {
  return text::cut(text::trim(value::text_form(v)), limit);
}

}  // namespace

TenantEdit edit_tenant(LockedConnection& c, std::int64_t tenant_id, const Json& body) {
  std::optional<Row> row = tenant_row(c, tenant_id);
  if (!row) throw Refusal(RefusalKind::NotFound, "المؤسسة غير موجودة");

  const Json* sent_code = value::member(body, "accessCode");
  std::string access =
      text::trim(security::normalize_access_code(sent_code != nullptr ? *sent_code : Json("")));
  if (!access.empty() && !access_code_length_ok(access))
    throw Refusal(RefusalKind::Invalid, std::string(kTenantAccessCodeLength));
  const Json stored_code = row->value("access_code", Json(""));
  const bool changed = !access.empty() && !security::verify_secret(access, stored_code);

  std::string name = cut_text(sent_or_stored(body, "name", *row, "name", true), 180);
  if (name.empty()) name = value::text_form(value::member(*row, "name"));
  const Json& phone = sent_or_stored(body, "phone", *row, "phone", false);
  if (!valid_tenant_mobile_number(phone))
    throw Refusal(RefusalKind::Invalid, "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx");
  const std::string cr_number = cut_text(sent_or_stored(body, "crNumber", *row, "cr_number", true), 80);
  const Json* sent_type = value::member(body, "entityType");
  const Json* sent_activity = value::member(body, "activity");
  const std::string entity_type =
      normalize_entity_type(sent_type != nullptr ? *sent_type : row->value("entity_type", Json(nullptr)));
  const std::string activity =
      normalize_activity(sent_activity != nullptr ? *sent_activity : row->value("activity", Json(nullptr)));

  // Hashed under the lock, so the comparison above and the stored value agree.
  const std::string new_hash = changed ? security::hash_secret(access) : std::string();
  Json params = Json::array({name, normalize_mobile_number(phone), cr_number, entity_type, activity});
  if (changed) params.push_back(new_hash);
  params.push_back(tenant_id);
  c.execute(changed ? "UPDATE tenants SET name=?,phone=?,cr_number=?,entity_type=?,activity=?,access_code=? "
                      "WHERE id=?"
                    : "UPDATE tenants SET name=?,phone=?,cr_number=?,entity_type=?,activity=? WHERE id=?",
            params);
  const std::string code = value::text_form(value::member(*row, "tenant_code"));
  audit(c, tenant_id, "owner", "tenant_update",
        "تم تحديث بيانات المؤسسة " + code + (changed ? " وتغيير رمز الدخول" : ""));
  row = tenant_row(c, tenant_id);
  return TenantEdit{std::move(*row), std::move(access), changed};
}

Json finish_tenant_edit(std::int64_t tenant_id, TenantEdit edited) {
  bool verified = true;
  if (!edited.access.empty()) {
    // A handle of its own on the database file, opened after the commit: the code must be readable
    // from outside the connection that wrote it.
    Connection check(server::config().DB_PATH);
    std::optional<Row> stored = tenant_row(check, tenant_id);
    verified = stored && security::verify_secret(edited.access, stored->value("access_code", Json("")));
    if (stored) edited.row = std::move(*stored);
  }
  if (!verified) {
    throw Refusal(RefusalKind::Failed,
                  "تم رفض الحفظ لأن الخادم لم يتمكن من التحقق من رمز الدخول بعد تثبيته في قاعدة البيانات. "
                  "لم يتم اعتبار العملية ناجحة.");
  }
  if (edited.changed) {
    security::drop_client_sessions(tenant_id);
    security::clear_login_guards_for_identity("client", edited.row.value("tenant_code", Json("")));
    Connection c = conn();
    audit(c, tenant_id, "owner", "tenant_access_reset",
          "تم تعيين رمز دخول جديد للمؤسسة والتحقق منه من اتصال قاعدة بيانات مستقل وإلغاء حظر المحاولات "
          "السابقة");
    c.commit();
  }
  Json out = Json::object();
  out["tenant"] = tenant_public(edited.row);
  out["accessCodeChanged"] = edited.changed;
  out["accessCodeVerified"] = verified;
  out["instanceId"] = server::config().INSTANCE_ID;
  return out;
}

}  // namespace tavek::store
