// Sign-in, sign-out and the secrets behind them: the institution's access code, the technician's
// password and the owner key. Every secret check goes through the login throttle steps, and no code,
// key, password or hash ever reaches a reply, an audit row or a log. Hashing never runs under the
// process-wide lock: one slow hash there would stall every session check of the server.
//
// The technician's password is tested between two locked sections: the rows are read in the first,
// the password is tested with the lock released, and the second reads the rows again and only goes
// on when the technician, the account and its stored password are still those that were tested. A
// password changed or an account disabled while the hash ran never opens a session.
#include "server/http/routes/accounts.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_frame.h"
#include "server/network/network_settings.h"
#include "server/security/codes.h"
#include "server/security/owner_key.h"
#include "server/security/secret_check.h"
#include "server/security/secrets.h"
#include "server/security/sessions.h"
#include "server/security/throttle.h"
#include "server/store/audit.h"
#include "server/store/db.h"
#include "server/store/tenant_data.h"
#include "server/technicians/account_update.h"
#include "server/technicians/accounts.h"
#include "server/technicians/alerts.h"
#include "server/technicians/branding.h"
#include "server/technicians/document_lists.h"
#include "server/technicians/order_view.h"
#include "server/technicians/preventive.h"
#include "server/technicians/tech_sessions.h"

namespace tavek::http {

namespace {

constexpr std::string_view kLoginWait = "محاولات دخول كثيرة. حاول بعد ";
constexpr std::string_view kLoginLock = "تم إيقاف المحاولات مؤقتًا لمدة ";
constexpr std::string_view kCheckWait = "محاولات تحقق كثيرة. حاول بعد ";
constexpr std::string_view kRemoteOnly = "هذا المسار متاح فقط على كمبيوتر المؤسسة";

std::string column_text(const store::Row& row, const char* name) {
  const Json* v = value::member(row, name);
  return v ? value::text_form(v) : std::string();
}

// One audit row on a connection of its own, committed at once.
void audit_alone(std::optional<std::int64_t> tenant_id, std::string_view actor, std::string_view action,
                 std::string_view detail) {
  store::Connection c = store::conn();
  store::audit(c, tenant_id, actor, action, detail);
  c.commit();
}

// The longest institution code and access code that a sign-in compares. A longer one is never cut
// to fit: its first characters may be another tenant's whole code, or the whole access code.
constexpr std::size_t kTenantCodeChars = 32;
constexpr std::size_t kAccessCodeChars = 128;

// A typed access code as the change compares it: normalised and trimmed again.
std::string typed_code(const Json& body, std::string_view name) {
  return text::trim(security::normalize_access_code(body_text(body, name)));
}

bool fits(std::string_view typed, std::size_t chars) { return text::length(typed) <= chars; }

Json ok_reply() {
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

}  // namespace

void client_login(Handler& h, const RouteMatch& m) {
  const Json& body = object_body(m);
  const std::string typed_tenant = text::upper(text::trim(body_text(body, "subscriber_id")));
  // The throttle keeps its key short; the lookup takes the whole code.
  const std::string code = text::cut(typed_tenant, kTenantCodeChars);
  const std::string access = security::normalize_access_code(body_text(body, "access_code"));

  std::optional<std::int64_t> known_tenant;  // set once the code names a tenant
  std::string token;
  Json tenant;
  const security::ThrottleRule rule{
      "client", code, kLoginWait, kLoginLock, "معرف المشترك أو رمز الدخول غير صحيح", [&] {
        if (known_tenant) {
          audit_alone(*known_tenant, "security", "login_failed", "محاولة دخول غير ناجحة لمدير المؤسسة");
        }
      }};
  security::run_secret_check(h.view(), rule, [&](const security::SettleSuccess& settle) {
    if (!fits(typed_tenant, kTenantCodeChars)) return security::SecretCheck::Failed;
    std::optional<store::Row> row;
    {
      store::Connection c = store::conn();
      row = c.query_one("SELECT * FROM tenants WHERE upper(tenant_code)=?", Json::array({code}));
    }
    if (!row) return security::SecretCheck::Failed;
    const std::int64_t id = row->at("id").get<std::int64_t>();
    // The allow-list opens this path to other devices while any institution has mobile access on;
    // an institution that has it off is still only reachable from its own computer.
    if (!h.is_local_request() && !network::mobile_access_enabled(id)) {
      throw Refusal(RefusalKind::Forbidden, std::string(kRemoteOnly));
    }
    known_tenant = id;
    const std::string verified = column_text(*row, "access_code");
    if (!fits(access, kAccessCodeChars) || !security::verify_secret(access, verified))
      return security::SecretCheck::Failed;
    // The code may have been changed while it was being hashed: the session is issued only against
    // the stored value that was verified, so no session outlives a change that raced it.
    return locked_section([&](store::Connection& c) {
      std::optional<store::Row> now = c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({id}));
      if (!now) known_tenant.reset();
      if (!now || !text::constant_time_equal(column_text(*now, "access_code"), verified)) {
        return security::SecretCheck::Failed;
      }
      settle();
      token = security::new_session(security::session_stores().client_sessions, id,
                                    server::CLIENT_SESSION_HOURS, server::CLIENT_IDLE_MINUTES);
      tenant = store::tenant_public(*now);
      return security::SecretCheck::Passed;
    });
  });
  audit_alone(*known_tenant, "tenant", "client_login", "تم تسجيل دخول مدير المؤسسة");
  Json out = Json::object();
  out["token"] = token;
  out["tenant"] = std::move(tenant);
  out["sessionHours"] = server::CLIENT_SESSION_HOURS;
  h.json(out);
}

void client_change_access_code(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = *m.tenant_id;
  const Json& body = object_body(m);
  const std::string current = typed_code(body, "currentCode");
  const std::string fresh = typed_code(body, "newCode");
  const std::string confirm = typed_code(body, "confirmCode");
  if (current.empty() || fresh.empty() || confirm.empty()) {
    return refuse(h, 400, "أدخل رمز الدخول الحالي والرمز الجديد وتأكيده");
  }
  const std::size_t length = text::length(fresh);
  if (length < 6 || length > 64) return refuse(h, 400, "رمز الدخول الجديد يجب أن يكون من 6 إلى 64 خانة");
  if (!text::constant_time_equal(fresh, confirm)) return refuse(h, 400, "تأكيد رمز الدخول الجديد غير مطابق");

  // No process-wide lock: the change is one read and one write on this connection.
  store::Connection c = store::conn();
  std::optional<store::Row> row = c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({tid}));
  if (!row) return refuse(h, 404, "المؤسسة غير موجودة");
  const std::string identity = column_text(*row, "tenant_code");
  const std::string stored = column_text(*row, "access_code");

  const security::ThrottleRule rule{"client-change",
                                    identity,
                                    kCheckWait,
                                    "تم إيقاف محاولات تغيير الرمز مؤقتًا لمدة ",
                                    "رمز الدخول الحالي غير صحيح",
                                    [&] {
                                      store::audit(
                                          c, tid, "security", "tenant_access_change_failed",
                                          "تم رفض محاولة تغيير رمز دخول المؤسسة لأن الرمز الحالي غير صحيح");
                                      c.commit();
                                    }};
  security::run_secret_check(h.view(), rule, [&](const security::SettleSuccess&) {
    if (!fits(current, kAccessCodeChars) || !security::verify_secret(current, stored))
      return security::SecretCheck::Failed;
    if (security::verify_secret(fresh, stored)) {
      throw Refusal(RefusalKind::Invalid, "اختر رمز دخول جديدًا مختلفًا عن الرمز الحالي");
    }
    return security::SecretCheck::Passed;
  });

  const std::string hashed = security::hash_secret(fresh);
  c.execute("UPDATE tenants SET access_code=? WHERE id=?", Json::array({hashed, tid}));
  store::audit(c, tid, "tenant", "tenant_access_change",
               "تم تغيير رمز دخول المؤسسة بواسطة مدير المؤسسة دون تسجيل قيمة الرمز");
  c.commit();

  std::optional<store::Row> back;
  {
    store::Connection check = store::conn();
    back = check.query_one("SELECT access_code FROM tenants WHERE id=?", Json::array({tid}));
  }
  if (!back || !security::verify_secret(fresh, column_text(*back, "access_code"))) {
    return refuse(h, 500, "تعذر التحقق من تثبيت رمز الدخول الجديد. لم يتم اعتبار العملية مكتملة.");
  }
  security::drop_client_sessions(tid);
  security::clear_login_guards_for_identity("client", identity);
  Json out = ok_reply();
  out["accessCodeChanged"] = true;
  out["accessCodeVerified"] = true;
  out["reauthRequired"] = true;
  h.json(out);
}

void client_logout(Handler& h, const RouteMatch&) {
  const std::string token = security::get_bearer(h.view());
  const std::optional<Json> tid =
      security::session_value(security::session_stores().client_sessions, token, server::CLIENT_IDLE_MINUTES);
  if (!token.empty()) {
    std::lock_guard<std::recursive_mutex> guard(server::lock());
    security::session_stores().client_sessions.erase(token);
  }
  if (tid && tid->is_number_integer()) {
    audit_alone(tid->get<std::int64_t>(), "tenant", "client_logout", "تم تسجيل خروج مدير المؤسسة");
  }
  h.json(ok_reply());
}

void admin_login(Handler& h, const RouteMatch& m) {
  const Json& body = object_body(m);
  const std::string key = body_text(body, "admin_key");
  const security::ThrottleRule rule{
      "owner",
      "owner",
      kLoginWait,
      kLoginLock,
      "مفتاح المالك غير صحيح",
      [&] {
        audit_alone(std::nullopt, "security", "owner_login_failed",
                    "محاولة دخول مالك غير ناجحة من " + security::detail::client_ip(h.view()));
      },
      true};
  security::run_secret_check(h.view(), rule, [&](const security::SettleSuccess&) {
    return security::admin_key_ok(key) ? security::SecretCheck::Passed : security::SecretCheck::Failed;
  });
  Json out = Json::object();
  out["token"] = security::new_session(security::session_stores().admin_sessions, "owner",
                                       server::ADMIN_SESSION_HOURS, server::ADMIN_IDLE_MINUTES);
  out["sessionHours"] = server::ADMIN_SESSION_HOURS;
  h.json(out);
}

void admin_change_owner_key(Handler& h, const RouteMatch& m) {
  const Json& body = object_body(m);
  const auto& cfg = server::config();
  if (!cfg.ADMIN_KEY_HASH_ENV.empty() || !cfg.ADMIN_KEY.empty()) {
    return refuse(h, 409,
                  "مفتاح المالك مضبوط من متغيرات بيئة Windows. أزل TAVEK_ADMIN_KEY/TAVEK_ADMIN_KEY_HASH قبل "
                  "تغييره من تافك برو.");
  }
  const std::string current = security::normalize_access_code(body_text(body, "currentKey"));
  const std::string fresh = security::normalize_access_code(body_text(body, "newKey"));
  const std::string confirm = security::normalize_access_code(body_text(body, "confirmKey"));

  // A stolen owner session must not be a free oracle for the owner key.
  const security::ThrottleRule rule{"owner-change",
                                    "owner",
                                    kCheckWait,
                                    "تم إيقاف محاولات تغيير المفتاح مؤقتًا لمدة ",
                                    "مفتاح المالك الحالي غير صحيح",
                                    [&] {
                                      audit_alone(
                                          std::nullopt, "security", "owner_key_change_failed",
                                          "تم رفض محاولة تغيير مفتاح المالك لأن المفتاح الحالي غير صحيح من " +
                                              security::detail::client_ip(h.view()));
                                    }};
  security::run_secret_check(h.view(), rule, [&](const security::SettleSuccess&) {
    return security::admin_key_ok(current) ? security::SecretCheck::Passed : security::SecretCheck::Failed;
  });
  if (std::string refusal = security::new_owner_key_refusal(fresh, confirm); !refusal.empty()) {
    return refuse(h, 400, refusal);
  }
  if (text::constant_time_equal(fresh, current)) {
    return refuse(h, 400, "اختر مفتاح مالك جديدًا مختلفًا عن المفتاح الحالي");
  }
  std::string backup;
  try {
    backup = security::detail::write_owner_auth_hash(security::hash_secret(fresh));
    if (!security::admin_key_ok(fresh)) throw std::runtime_error("تعذر التحقق من المفتاح الجديد بعد الحفظ");
    audit_alone(std::nullopt, "owner", "owner_key_change",
                "تم تغيير مفتاح المالك بنجاح وإلغاء جلسات المالك السابقة");
    {
      std::lock_guard<std::recursive_mutex> guard(server::lock());
      security::session_stores().admin_sessions.clear();
    }
    security::clear_login_guards_for_identity("owner", "owner");
  } catch (const std::exception& e) {
    return refuse(h, 500, std::string("تعذر تغيير مفتاح المالك: ") + e.what());
  }
  Json out = ok_reply();
  out["reauthRequired"] = true;
  out["backupCreated"] = !backup.empty();
  h.json(out);
}

void admin_logout(Handler& h, const RouteMatch&) {
  const std::string token = security::get_bearer(h.view());
  if (!token.empty()) {
    std::lock_guard<std::recursive_mutex> guard(server::lock());
    security::session_stores().admin_sessions.erase(token);
  }
  h.json(ok_reply());
}

// ---- The technician ----

namespace {

constexpr std::string_view kMissingInput = "أدخل معرف المؤسسة ورقم الفني من 00001 إلى 10000 وكلمة المرور";
constexpr std::string_view kWrongLogin =
    "معرف المؤسسة أو رقم الفني أو كلمة المرور غير صحيحة، أو حساب الفني غير نشط";
constexpr std::string_view kRemoteOff = "دخول الفني عن بُعد غير مفعل لهذه المؤسسة";

std::function<void()>& between_sections_hook() {
  static std::function<void()> hook;
  return hook;
}

std::string member_text(const Json& object, const char* name) {
  return value::text_form(value::member(object, name));
}

// What the login reads of the tenant, its document and the technician's account, under the lock.
struct SignInRows {
  std::optional<store::Row> tenant;
  std::int64_t tenant_id = 0;
  Json technician;  // the document's entry, or null
  std::string tech_id;
  std::optional<store::Row> account;  // the enabled account row
  std::string stored;                 // its access_code
};

SignInRows read_rows(store::Connection& c, const std::string& code, const std::string& number) {
  SignInRows rows;
  rows.tenant = c.query_one("SELECT * FROM tenants WHERE upper(tenant_code)=?", Json::array({code}));
  if (!rows.tenant) return rows;
  rows.tenant_id = rows.tenant->at("id").get<std::int64_t>();
  // Only the document's technicians are needed: the whole document is not read under the lock.
  const Json techs = store::load_technicians(c, rows.tenant_id);
  const Json* technician = technicians::find_technician_by_number(techs, number);
  if (technician == nullptr) return rows;
  rows.technician = *technician;
  rows.tech_id = member_text(*technician, "id");
  if (rows.tech_id.empty()) return rows;
  rows.account =
      c.query_one("SELECT * FROM technician_accounts WHERE tenant_id=? AND tech_id=? AND enabled=1",
                  Json::array({rows.tenant_id, rows.tech_id}));
  if (rows.account) rows.stored = member_text(*rows.account, "access_code");
  return rows;
}

bool active(const SignInRows& rows) {
  return rows.technician.is_object() && member_text(rows.technician, "status") == "active";
}

}  // namespace

namespace detail {
void set_between_tech_sign_in_sections(std::function<void()> hook) {
  between_sections_hook() = std::move(hook);
}
}  // namespace detail

void tech_login(Handler& h, const RouteMatch& m) {
  const Json& body = object_body(m);
  const std::string code = security::normalize_tenant_login_code(body_text(body, "subscriber_id"));
  const std::string number = security::normalize_technician_number(body_text(body, "technician_id"));
  // A password member that is present is used even when it is empty.
  const char* password_name = body.contains("password") ? "password" : "technician_code";
  const std::string password = text::trim(body_text(body, password_name));
  if (code.empty() || number.empty() || password.empty()) return refuse(h, 400, kMissingInput);

  std::optional<std::int64_t> known_tenant;  // set once the code names a tenant
  struct Success {
    Json tenant, technician, branding, orders;
    std::string tech_id, stored;
  } done;
  const security::ThrottleRule rule{"technician",
                                    code + ":" + number,
                                    "محاولات دخول كثيرة. حاول بعد ",
                                    "تم إيقاف المحاولات مؤقتًا لمدة ",
                                    kWrongLogin,
                                    [&] {
                                      if (!known_tenant) return;
                                      store::Connection c = store::conn();
                                      store::audit(
                                          c, *known_tenant, "security", "login_failed",
                                          "محاولة دخول غير ناجحة لبوابة الفني — رقم الفني " + number);
                                      c.commit();
                                    }};
  security::run_secret_check(h.view(), rule, [&](const security::SettleSuccess& settle) {
    bool remote_refused = false;
    const SignInRows first = locked_section([&](store::Connection& c) {
      SignInRows rows = read_rows(c, code, number);
      // The allow-list opens this path to phones while any institution has mobile access on; one that
      // has it off is reachable only from its own computer, whatever the number and password.
      if (rows.tenant && !h.is_local_request() && !network::mobile_access_enabled(rows.tenant_id))
        remote_refused = true;
      return rows;
    });
    if (remote_refused) throw Refusal(RefusalKind::Forbidden, std::string(kRemoteOff));
    if (first.tenant) known_tenant = first.tenant_id;
    // A password longer than any that can be stored never matches, not even the one that its first
    // characters are.
    if (!first.account || text::length(password) > technicians::kTechPasswordChars ||
        !security::verify_secret(password, first.stored) || !active(first)) {
      return security::SecretCheck::Failed;
    }
    // A password still stored in the clear is hashed now, so that neither the account nor the
    // fingerprint handed to the phone is an unsalted digest of it.
    const std::string rehashed = security::is_hashed_secret(first.stored)
                                     ? std::string()
                                     : security::hash_secret(first.stored);
    if (between_sections_hook()) between_sections_hook()();

    // Section two is written out instead of using locked_section: the order list is read after the
    // lock is released, on a snapshot taken before it, so it shows exactly what this section left.
    std::unique_lock<std::recursive_mutex> guard(server::lock());
    store::Connection c = store::conn();  // after the guard: any rollback ends before the release
    const security::SecretCheck verdict = [&] {
      SignInRows now = read_rows(c, code, number);
      if (!now.tenant) known_tenant.reset();
      if (!now.tenant || now.tenant_id != first.tenant_id || now.tech_id != first.tech_id || !now.account ||
          !active(now) || !text::constant_time_equal(now.stored, first.stored)) {
        return security::SecretCheck::Failed;
      }
      settle();
      const std::string at = server::now_iso();
      done.stored = rehashed.empty() ? now.stored : rehashed;
      const Json account_tech = now.account->at("tech_id");
      c.execute(
          "UPDATE technician_accounts SET access_code=?, last_login=?, updated_at=? "
          "WHERE tenant_id=? AND tech_id=? AND access_code=?",
          Json::array({done.stored, at, at, now.tenant_id, account_tech, now.stored}));
      store::audit(c, now.tenant_id, "technician:" + member_text(now.technician, "name"), "tech_login",
                   "تم تسجيل دخول الفني رقم " + number + " إلى بوابة تافك برو");
      done.branding = technicians::company_branding(c, now.tenant_id);
      technicians::ensure_preventive_orders(c, now.tenant_id);
      done.tech_id = value::text_form(account_tech);
      done.tenant = store::tenant_public(*now.tenant);
      done.technician = std::move(now.technician);
      return security::SecretCheck::Passed;
    }();
    c.commit();
    if (verdict != security::SecretCheck::Passed) return verdict;
    // The read transaction starts with its first read; later writers do not change what it sees.
    c.raw().exec("BEGIN");
    c.query_one("SELECT 1 FROM tenants WHERE id=?", Json::array({first.tenant_id}));
    guard.unlock();
    done.orders = technicians::tech_orders_public(c, first.tenant_id, done.tech_id, false).orders;
    c.commit();
    return security::SecretCheck::Passed;
  });

  const std::int64_t tenant_id = *known_tenant;
  const std::string token = technicians::new_persistent_tech_session(tenant_id, done.tech_id, done.stored);
  Json out = Json::object();
  out["token"] = token;
  out["tenant"] = std::move(done.tenant);
  out["technician"] = std::move(done.technician);
  out["branding"] = std::move(done.branding);
  out["orders"] = std::move(done.orders);
  out["writable"] = true;
  out["sessionHours"] = server::TECH_SESSION_HOURS;
  out["offlineCredentialFingerprint"] = technicians::tech_credential_fingerprint(done.stored);
  out["alertChannel"] = technicians::detail::tech_alert_channel_for_session(token, tenant_id, done.tech_id);
  h.json(out);
}

void tech_logout(Handler& h, const RouteMatch&) {
  const std::string token = security::get_bearer(h.view());
  // Resolved before anything is removed, so a session known only from its row is logged out too.
  const std::optional<technicians::TechSession> session = technicians::tech_session(h.view());
  if (!token.empty()) {
    {
      std::lock_guard<std::recursive_mutex> guard(server::lock());
      security::session_stores().tech_sessions.erase(token);
    }
    technicians::delete_persistent_tech_session(token);
  }
  if (session) {
    store::Connection c = store::conn();
    const Json technician = technicians::tech_payload(c, session->tenant_id, session->tech_id);
    store::audit(c, session->tenant_id, "technician:" + member_text(technician, "name"), "tech_logout",
                 "تم تسجيل خروج الفني من بوابة التافك");
    c.commit();
  }
  h.json(ok_reply());
}

}  // namespace tavek::http
