/*
 * Creates institutions, signs their managers in and changes their access codes, keeping only a
 * hash of each code in the tenants row. Typed codes are normalised first, then measured, and only
 * then hashed or verified. Hashing and verifying are slow, so they run outside the process-wide
 * lock, and sign-in reads the row again under the lock before it issues a session. Failed secret
 * checks go through run_secret_check, whose rules here write the failure's audit row apart from
 * the caller's work.
 */
#include "server/store/tenant_accounts.h"

#include <utility>

#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/security/codes.h"
#include "server/security/secret_check.h"
#include "server/security/secrets.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "server/security/throttle.h"
#include "server/store/audit.h"
#include "server/store/client_validation.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"

namespace tavek::store {

using value::member_or_null;

bool access_code_length_ok(std::string_view code) {
  const std::size_t length = text::length(code);
  return length >= 6 && length <= 64;
}

std::optional<Row> tenant_row(Connection& c, std::int64_t tenant_id) {
  return c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({tenant_id}));
}

bool tenant_exists(Connection& c, std::int64_t tenant_id) {
  return c.query_one("SELECT id FROM tenants WHERE id=?", Json::array({tenant_id})).has_value();
}

// Skips one row and asks for the next, so a result exists only when there are at least two
// tenants, and the table is never counted in full.
bool several_tenants(Connection& c) {
  return c.query_one("SELECT id FROM tenants LIMIT 1 OFFSET 1").has_value();
}

std::optional<Row> tenant_row_by_code(Connection& c, std::string_view code) {
  return c.query_one("SELECT * FROM tenants WHERE upper(tenant_code)=?", Json::array({std::string(code)}));
}

std::vector<Row> tenant_rows(Connection& c) { return c.query("SELECT * FROM tenants ORDER BY id"); }

// The cheap checks come first and the hash last, so a refused form costs no hashing. Text is
// trimmed before it is cut, so leading blanks don't use up the 180 characters and a name of blanks
// alone is refused as missing.
NewTenant new_tenant_from(const Json& body) {
  NewTenant t;
  t.name = text::cut(text::trim(value::text_or_empty(body, "name")), 180);
  if (t.name.empty()) throw Refusal(RefusalKind::Invalid, "اسم المؤسسة مطلوب");
  t.cr_number = text::cut(text::trim(value::text_or_empty(body, "crNumber")), 80);
  const Json& phone = member_or_null(body, "phone");
  t.phone = normalize_mobile_number(phone);
  // Tests the number as it was sent, not the normalised t.phone; t.phone goes no further unless
  // this passes.
  if (!valid_tenant_mobile_number(phone))
    throw Refusal(RefusalKind::Invalid, "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx");
  t.entity_type = normalize_entity_type(member_or_null(body, "entityType"));
  t.activity = normalize_activity(member_or_null(body, "activity"));
  const std::string access = text::trim(security::normalize_access_code(member_or_null(body, "accessCode")));
  if (access.empty()) throw Refusal(RefusalKind::Invalid, "أنشئ رمز دخول خاص بالمؤسسة قبل حفظها");
  if (!access_code_length_ok(access))
    throw Refusal(RefusalKind::Invalid, std::string(kTenantAccessCodeLength));
  t.access_hash = security::hash_secret(access);
  return t;
}

Row create_tenant(LockedConnection& c, const NewTenant& t) {
  // The id is chosen before the insert because the tenant code is made from it. An empty table
  // gives 0+1 = 1. The caller's locked section keeps two creations from reading the same maximum.
  const std::int64_t id =
      c.query_one("SELECT COALESCE(MAX(id),0)+1 AS next FROM tenants")->at("next").get<std::int64_t>();
  const std::string code = security::make_code(id);
  c.execute(
      "INSERT INTO "
      "tenants(id,tenant_code,cr_number,name,phone,entity_type,activity,created_at,access_code) "
      "VALUES(?,?,?,?,?,?,?,?,?)",
      Json::array({id, code, t.cr_number, t.name, t.phone, normalize_entity_type(t.entity_type),
                   normalize_activity(t.activity), server::now_iso(), t.access_hash}));
  Json data = empty_data(t.name, t.phone);
  persist_normalized_data(c, id, data, 1);
  audit(c, id, "owner", "tenant_create", "تمت إضافة المؤسسة " + t.name + " بالمعرف " + code);
  return *tenant_row(c, id);
}

// Looks the tenant up and verifies the code without the lock, then confirms the row and issues the
// session under it. The token and the public tenant view are carried out of the check through
// captured locals.
Json tenant_sign_in(const security::RequestView& request, const std::function<bool(std::int64_t)>& reachable,
                    const Json& body) {
  const std::string typed_tenant = text::upper(text::trim(value::text_or_empty(body, "subscriber_id")));
  // The throttle keeps its key short; the lookup takes the whole code.
  const std::string code = text::cut(typed_tenant, kTenantCodeChars);
  const std::string access = security::normalize_access_code(value::text_or_empty(body, "access_code"));

  // Stays empty for an overlong or unknown code, so such a failure writes no audit row: there is
  // no tenant to file it under.
  std::optional<std::int64_t> known_tenant;  // set once the code names a tenant
  std::string token;
  Json tenant;
  const security::ThrottleRule rule{
      "client", code, security::kLoginWait, security::kLoginLock, "معرف المشترك أو رمز الدخول غير صحيح", [&] {
        if (known_tenant)
          audit_alone(*known_tenant, "security", "login_failed", "محاولة دخول غير ناجحة لمدير المؤسسة");
      }};
  security::run_secret_check(request, rule, [&](const security::SettleSuccess& settle) {
    // Tests the uncut text. For 33 typed characters, code holds the first 32 and serves only as
    // the throttle key; the attempt fails before any lookup.
    if (text::length(typed_tenant) > kTenantCodeChars) return security::SecretCheck::Failed;
    const std::optional<Row> row =
        unlocked_section([&](UnlockedConnection& c) { return tenant_row_by_code(c, code); });
    if (!row) return security::SecretCheck::Failed;
    const std::int64_t id = row->at("id").get<std::int64_t>();
    // Thrown before known_tenant is set and before the access code is looked at, so the answer
    // says nothing about whether that code was right.
    if (!reachable(id)) throw Refusal(RefusalKind::Forbidden, "هذا المسار متاح فقط على كمبيوتر المؤسسة");
    known_tenant = id;
    const std::string verified = value::member_text(*row, "access_code");
    // The length test comes first, so an overlong code fails without being hashed.
    if (text::length(access) > kAccessCodeChars || !security::verify_secret(access, verified))
      return security::SecretCheck::Failed;
    // The code may have been changed while it was being hashed: the session is issued only against
    // the stored value that was verified, so no session outlives a change that raced it.
    return locked_section([&](LockedConnection& c) {
      std::optional<Row> now = tenant_row(c, id);
      // The tenant was deleted during the verification; clearing the id keeps the failure callback
      // from writing an audit row for it.
      if (!now) known_tenant.reset();
      // Compares the two stored values, not the typed code, so no second slow hash runs while the
      // lock is held.
      if (!now || !text::constant_time_equal(value::member_text(*now, "access_code"), verified))
        return security::SecretCheck::Failed;
      settle();
      token = security::new_session(security::session_stores().client_sessions, id,
                                    security::CLIENT_SESSION_HOURS, security::CLIENT_IDLE_MINUTES);
      // Built from the row just read under the lock, so the reply includes other edits made during
      // the verification.
      tenant = tenant_public(*now);
      return security::SecretCheck::Passed;
    });
  });
  // Relies on run_secret_check returning only after a pass: every passing path has set
  // known_tenant, while a failed one may have left it empty.
  audit_alone(*known_tenant, "tenant", "client_login", "تم تسجيل دخول مدير المؤسسة");
  Json out = Json::object();
  out["token"] = token;
  out["tenant"] = std::move(tenant);
  out["sessionHours"] = security::CLIENT_SESSION_HOURS;
  return out;
}

namespace {

// The check of the current code and the write of the new one, on c: the tenant code the failed
// sign-in locks are kept under.
std::string write_new_access_code(UnlockedConnection& c, const security::RequestView& request,
                                  std::int64_t tenant_id, const std::string& current,
                                  const std::string& fresh) {
  // The stored hash read here serves both comparisons below, and the tenant code from the same row
  // is the throttle's key.
  std::optional<Row> row = tenant_row(c, tenant_id);
  if (!row) throw Refusal(RefusalKind::NotFound, "المؤسسة غير موجودة");
  const std::string identity = value::member_text(*row, "tenant_code");
  const std::string stored = value::member_text(*row, "access_code");

  // The failure's audit row is committed at once, on its own: the throttle counts the failure under
  // the process-wide lock next, and a write held open while that lock is awaited would stall the
  // locked section that holds it until the database's lock wait runs out.
  const security::ThrottleRule rule{"client-change",
                                    identity,
                                    security::kCheckWait,
                                    "تم إيقاف محاولات تغيير الرمز مؤقتًا لمدة ",
                                    "رمز الدخول الحالي غير صحيح",
                                    [&] {
                                      audit_alone(
                                          tenant_id, "security", "tenant_access_change_failed",
                                          "تم رفض محاولة تغيير رمز دخول المؤسسة لأن الرمز الحالي غير صحيح");
                                    }};
  security::run_secret_check(request, rule, [&](const security::SettleSuccess&) {
    // The current code is held only to the 128-character limit, not to the 6 to 64 rule, so a
    // stored code outside that range can still be replaced.
    if (text::length(current) > kAccessCodeChars || !security::verify_secret(current, stored))
      return security::SecretCheck::Failed;
    // A new code can't be compared with the old one as text, since only the hash is kept. This
    // runs after the current code has passed; earlier, the refusal would confirm a guessed code to
    // someone who doesn't know it.
    if (security::verify_secret(fresh, stored))
      throw Refusal(RefusalKind::Invalid, "اختر رمز دخول جديدًا مختلفًا عن الرمز الحالي");
    return security::SecretCheck::Passed;
  });

  // Hashed before the UPDATE, so the slow step doesn't fall between the change and its audit row.
  const std::string hashed = security::hash_secret(fresh);
  c.execute("UPDATE tenants SET access_code=? WHERE id=?", Json::array({hashed, tenant_id}));
  // Written on c, unlike the failure's row, so the change and its record are committed or lost
  // together.
  audit(c, tenant_id, "tenant", "tenant_access_change",
        "تم تغيير رمز دخول المؤسسة بواسطة مدير المؤسسة دون تسجيل قيمة الرمز");
  return identity;
}

}  // namespace

// Runs in a fixed order: check the form, commit the change, read it back, then end sessions and
// lift locks. A refusal at any step leaves the later ones undone.
Json change_tenant_access_code(const security::RequestView& request, std::int64_t tenant_id,
                               const Json& body) {
  // A typed code as the change compares it: normalised and trimmed again.
  const auto typed = [&](std::string_view name) {
    // A missing field reads as empty text and is caught by the first check below.
    return text::trim(security::normalize_access_code(value::text_or_empty(body, name)));
  };
  const std::string current = typed("currentCode");
  const std::string fresh = typed("newCode");
  const std::string confirm = typed("confirmCode");
  if (current.empty() || fresh.empty() || confirm.empty())
    throw Refusal(RefusalKind::Invalid, "أدخل رمز الدخول الحالي والرمز الجديد وتأكيده");
  if (!access_code_length_ok(fresh))
    throw Refusal(RefusalKind::Invalid, "رمز الدخول الجديد يجب أن يكون من 6 إلى 64 خانة");
  // Both sides are already normalised, so a code confirmed with another form of the same digits
  // still matches.
  if (!text::constant_time_equal(fresh, confirm))
    throw Refusal(RefusalKind::Invalid, "تأكيد رمز الدخول الجديد غير مطابق");

  const std::string identity = unlocked_section(
      [&](UnlockedConnection& c) { return write_new_access_code(c, request, tenant_id, current, fresh); });
  // A separate section, opened after the first has ended, so it reads what was committed and not
  // the writer's own pending change.
  const std::optional<Row> back = unlocked_section([&](UnlockedConnection& c) {
    return c.query_one("SELECT access_code FROM tenants WHERE id=?", Json::array({tenant_id}));
  });
  // Also covers a tenant deleted in between. Refusing here leaves the existing sessions and locks
  // as they were.
  if (!back || !security::verify_secret(fresh, value::member_text(*back, "access_code")))
    throw Refusal(RefusalKind::Failed,
                  "تعذر التحقق من تثبيت رمز الدخول الجديد. لم يتم اعتبار العملية مكتملة.");
  // Ends the sessions opened with the old code, the caller's own among them, which is why the
  // reply asks for a new sign-in.
  security::drop_client_sessions(tenant_id);
  // Sign-in throttles by the typed tenant code, not by id, so the locks are lifted under the code
  // that the write returned.
  security::clear_login_guards_for_identity("client", identity);
  Json out = Json::object();
  out["ok"] = true;
  out["accessCodeChanged"] = true;
  out["accessCodeVerified"] = true;
  out["reauthRequired"] = true;
  return out;
}

}  // namespace tavek::store
