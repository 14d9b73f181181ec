#include "server/technicians/account_update.h"

#include <optional>

#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/security/secrets.h"
#include "server/security/sessions.h"
#include "server/store/audit.h"
#include "server/store/db.h"
#include "server/store/tenant_data.h"
#include "server/technicians/accounts.h"

namespace tavek::technicians {

namespace {

// The technician number as text; when the item carries none, the number of the first technician of
// the loaded document with the same id.
std::string tech_number_of(store::Connection& c, std::int64_t tenant_id, const std::string& tech_id,
                           const Json& tech) {
  std::string number = value::text_form(value::member(tech, "techNumber"));
  if (!number.empty()) return number;
  const Json data = store::load_normalized_data(c, tenant_id).data;
  if (const Json* techs = value::member(data, "techs"); techs != nullptr && techs->is_array()) {
    for (const Json& t : *techs) {
      const Json* id = value::member(t, "id");
      if (id != nullptr && !id->is_null() && store::id_text(*id) == tech_id)
        return value::text_form(value::member(t, "techNumber"));
    }
  }
  return {};
}

}  // namespace

std::string password_rule_refusal(const std::string& code) {
  const std::u32string points = *text::decode_strict(text::decode_replacing(code));
  if (points.size() < 8) return "كلمة مرور الفني الجديدة يجب ألا تقل عن 8 خانات";
  if (points.size() > kTechPasswordChars) return "كلمة مرور الفني الجديدة يجب ألا تزيد على 128 خانة";
  bool letter = false;
  bool digit = false;
  for (char32_t cp : points) {
    letter = letter || text::is_letter(cp);
    digit = digit || text::is_decimal_digit(cp);
  }
  if (!letter) return "كلمة مرور الفني يجب أن تحتوي على حرف واحد على الأقل";
  if (!digit) return "كلمة مرور الفني يجب أن تحتوي على رقم واحد على الأقل";
  return {};
}

Json update_tech_account(store::LockedConnection& c, std::int64_t tenant_id, const std::string& tech_id,
                         const Json& body) {
  if (!c.query_one("SELECT id FROM tenants WHERE id=?", Json::array({tenant_id})))
    throw Refusal(RefusalKind::NotFound, "المؤسسة غير موجودة");
  const Json tech = tech_payload(c, tenant_id, tech_id);
  if (tech.is_null()) throw Refusal(RefusalKind::NotFound, "الفني غير موجود");

  const int enabled = value::is_set(value::member(body, "enabled")) ? 1 : 0;
  const std::optional<store::Row> existing = c.query_one(
      "SELECT * FROM technician_accounts WHERE tenant_id=? AND tech_id=?", Json::array({tenant_id, tech_id}));
  const std::string code = text::trim(value::text_form(value::member(body, "accessCode")));
  if (!code.empty()) {
    if (std::string refused = password_rule_refusal(code); !refused.empty())
      throw Refusal(RefusalKind::Invalid, refused);
  }
  if (!existing && code.empty())
    throw Refusal(RefusalKind::Invalid, "أنشئ كلمة مرور للفني أولًا ثم احفظ الحساب");

  const Json stored = existing ? existing->value("access_code", Json("")) : Json("");
  bool code_changed = false;
  Json to_store = stored;
  if (!code.empty()) {
    // Under the lock, so the comparison sees the committed password and two saves cannot both rehash.
    code_changed = !existing || !security::verify_secret(code, stored);
    // Stored with its digits folded, the form sign-in compares.
    if (code_changed) to_store = security::hash_secret(security::normalize_access_code(code));
  }
  const Json last_login = existing ? existing->value("last_login", Json("")) : Json("");
  c.execute(
      "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,last_login,updated_at) "
      "VALUES(?,?,?,?,?,?) ON CONFLICT(tenant_id,tech_id) DO UPDATE SET access_code=excluded.access_code,"
      "enabled=excluded.enabled,updated_at=excluded.updated_at",
      Json::array({tenant_id, tech_id, to_store, enabled, last_login.is_null() ? Json("") : last_login,
                   server::now_iso()}));
  // Memory only: the stored session rows stop resolving by themselves once the account is off or its
  // password fingerprint differs.
  if (enabled == 0 || code_changed) security::drop_tech_sessions(tenant_id, tech_id);
  store::audit(c, tenant_id, "tenant", "tech_account_update",
               std::string(enabled ? "تفعيل" : "إيقاف") + " حساب الفني " +
                   value::text_form(value::member(tech, "name")) +
                   (code_changed ? " وتغيير كلمة المرور" : ""));
  const store::Row row = *c.query_one("SELECT * FROM technician_accounts WHERE tenant_id=? AND tech_id=?",
                                      Json::array({tenant_id, tech_id}));
  const std::string number = tech_number_of(c, tenant_id, tech_id, tech);
  Json out = Json::object();
  out["account"] = tech_account_public(row, number);
  return out;
}

}  // namespace tavek::technicians
