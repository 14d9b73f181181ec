// Sign-in, sign-out and the secrets behind them: the institution's access code and the owner key.
// Every secret check goes through the login throttle steps, and no code, key or hash ever reaches a
// reply, an audit row or a log. Hashing never runs under the process-wide lock: one slow hash there
// would stall every session check of the server.
#include <mutex>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/http/account_routes.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_frame.h"
#include "server/network/network_settings.h"
#include "server/security/owner_key.h"
#include "server/security/secret_check.h"
#include "server/security/secrets.h"
#include "server/security/sessions.h"
#include "server/security/throttle.h"
#include "server/store/audit.h"
#include "server/store/db.h"

namespace tavek::http {

namespace {

constexpr std::string_view kLoginWait = "محاولات دخول كثيرة. حاول بعد ";
constexpr std::string_view kLoginLock = "تم إيقاف المحاولات مؤقتًا لمدة ";
constexpr std::string_view kCheckWait = "محاولات تحقق كثيرة. حاول بعد ";
constexpr std::string_view kRemoteOnly = "هذا المسار متاح فقط على كمبيوتر المؤسسة";

// A column that the row lacks reads as empty text instead of throwing.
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

// The limit itself still fits: with 32, a text of length 32 passes and one of 33 does not.
bool fits(std::string_view typed, std::size_t chars) { return text::length(typed) <= chars; }

Json ok_reply() {
  Json out = Json::object();
  out["ok"] = true;
  return out;
}

}  // namespace

// Signs a manager in with two reads of the tenant row. The first finds the tenant and gives the
// stored hash, which is verified with no lock held; the second, inside the locked section,
// confirms that hash before the session is issued. The check fills known_tenant, token and tenant
// by reference, and the audit row and the reply after it are built from them.
void client_login(Handler& h, const RouteMatch& m) {
  const Json& body = object_body(m);
  const std::string typed_tenant = text::upper(text::trim(body_text(body, "subscriber_id")));
  // The throttle keeps its key short; the lookup takes the whole code.
  const std::string code = text::cut(typed_tenant, kTenantCodeChars);
  const std::string access = security::normalize_access_code(body_text(body, "access_code"));

  std::optional<std::int64_t> known_tenant;  // set once the code names a tenant
  std::string token;
  Json tenant;
  // The audit callback holds known_tenant by reference and so sees what the check has set by then.
  // A code that names no tenant leaves it empty, and no row is written.
  const security::ThrottleRule rule{
      "client", code, kLoginWait, kLoginLock, "معرف المشترك أو رمز الدخول غير صحيح", [&] {
        if (known_tenant) {
          audit_alone(*known_tenant, "security", "login_failed", "محاولة دخول غير ناجحة لمدير المؤسسة");
        }
      }};
  security::run_secret_check(h.view(), rule, [&](const security::SettleSuccess& settle) {
    // Measured on the typed text, since code has already been cut and would pass at any typed
    // length.
    if (!fits(typed_tenant, kTenantCodeChars)) return security::SecretCheck::Failed;
    std::optional<store::Row> row;
    {
      // The inner block closes this connection before the slow hash starts.
      store::Connection c = store::conn();
      row = c.query_one("SELECT * FROM tenants WHERE upper(tenant_code)=?", Json::array({code}));
    }
    if (!row) return security::SecretCheck::Failed;
    const std::int64_t id = row->at("id").get<std::int64_t>();
    // The allow-list opens this path to other devices while any institution has mobile access on;
    // an institution that has it off is still only reachable from its own computer.
    if (!h.is_local_request() && !network::mobile_access_enabled(id)) {
      // Thrown before known_tenant is set and before the access code is looked at, so a remote
      // caller gets the same answer for a right and a wrong code.
      throw Refusal(RefusalKind::Forbidden, std::string(kRemoteOnly));
    }
    // From here on a failure has a tenant to be logged under.
    known_tenant = id;
    // Kept for the locked section, which compares it with the value stored by then.
    const std::string verified = column_text(*row, "access_code");
    // The length test comes first, so an overlong code is refused without the cost of a hash.
    if (!fits(access, kAccessCodeChars) || !security::verify_secret(access, verified))
      return security::SecretCheck::Failed;
    // The code may have been changed while it was being hashed: the session is issued only against
    // the stored value that was verified, so no session outlives a change that raced it.
    return locked_section([&](store::Connection& c) {
      std::optional<store::Row> now = c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({id}));
      // The tenant was deleted during the hashing: with the id cleared, the failure callback
      // writes no row for a tenant that is gone.
      if (!now) known_tenant.reset();
      if (!now || !text::constant_time_equal(column_text(*now, "access_code"), verified)) {
        return security::SecretCheck::Failed;
      }
      // Settled only now, as the second read could still have turned a verified code into a
      // failure.
      settle();
      token = security::new_session(security::session_stores().client_sessions, id,
                                    server::CLIENT_SESSION_HOURS, server::CLIENT_IDLE_MINUTES);
      // Taken from the second read, so the reply matches the row the session was issued against.
      tenant = store::tenant_public(*now);
      return security::SecretCheck::Passed;
    });
  });
  // Written once the locked section has been left, on a connection of its own. The id is set on
  // each path that ends in Passed.
  audit_alone(*known_tenant, "tenant", "client_login", "تم تسجيل دخول مدير المؤسسة");
  Json out = Json::object();
  out["token"] = token;
  out["tenant"] = std::move(tenant);
  out["sessionHours"] = server::CLIENT_SESSION_HOURS;
  h.json(out);
}

// Replaces the access code in a fixed order: check the form of the three typed codes, verify the
// current one under the throttle, write and commit the new hash, read it back, then end the
// sessions. The form checks need no secret, so a mistyped confirmation is answered 400 without
// reaching the throttle.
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
  // Both ends are allowed: 6 and 64 pass, 5 and 65 are refused.
  if (length < 6 || length > 64) return refuse(h, 400, "رمز الدخول الجديد يجب أن يكون من 6 إلى 64 خانة");
  if (!text::constant_time_equal(fresh, confirm)) return refuse(h, 400, "تأكيد رمز الدخول الجديد غير مطابق");

  // No process-wide lock: the change is one read and one write on this connection.
  store::Connection c = store::conn();
  std::optional<store::Row> row = c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({tid}));
  if (!row) return refuse(h, 404, "المؤسسة غير موجودة");
  // The throttle identity is the stored tenant code, as this request carries none; the same text
  // picks the sign-in guards cleared at the end.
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
                                      // Committed here because a refused change never reaches the
                                      // commit further down, and the row would be lost with the
                                      // connection.
                                      c.commit();
                                    }};
  security::run_secret_check(h.view(), rule, [&](const security::SettleSuccess&) {
    if (!fits(current, kAccessCodeChars) || !security::verify_secret(current, stored))
      return security::SecretCheck::Failed;
    // Asked only after the current code has passed. Asked earlier, the answer would tell a caller
    // without the code whether a guess at it was right.
    if (security::verify_secret(fresh, stored)) {
      throw Refusal(RefusalKind::Invalid, "اختر رمز دخول جديدًا مختلفًا عن الرمز الحالي");
    }
    return security::SecretCheck::Passed;
  });

  // Hashed before the UPDATE, so the slow step is over before this connection writes the change.
  const std::string hashed = security::hash_secret(fresh);
  c.execute("UPDATE tenants SET access_code=? WHERE id=?", Json::array({hashed, tid}));
  store::audit(c, tid, "tenant", "tenant_access_change",
               "تم تغيير رمز دخول المؤسسة بواسطة مدير المؤسسة دون تسجيل قيمة الرمز");
  c.commit();

  // Read through a second connection after the commit, so the test below sees what was really
  // stored and not this connection's own view of it.
  std::optional<store::Row> back;
  {
    store::Connection check = store::conn();
    back = check.query_one("SELECT access_code FROM tenants WHERE id=?", Json::array({tid}));
  }
  if (!back || !security::verify_secret(fresh, column_text(*back, "access_code"))) {
    return refuse(h, 500, "تعذر التحقق من تثبيت رمز الدخول الجديد. لم يتم اعتبار العملية مكتملة.");
  }
  // Left until the stored hash has accepted the new code: dropped earlier, the sessions would be
  // lost even when the change is answered 500.
  security::drop_client_sessions(tid);
  security::clear_login_guards_for_identity("client", identity);
  Json out = ok_reply();
  out["accessCodeChanged"] = true;
  out["accessCodeVerified"] = true;
  out["reauthRequired"] = true;
  h.json(out);
}

// Ends the session of the bearer token. The tenant id is read before the erase, because afterwards
// nothing links the token to a tenant and the audit row could not be written. An empty, unknown or
// expired token is still answered ok, just without a row, so signing out twice does no harm.
void client_logout(Handler& h, const RouteMatch&) {
  const std::string token = security::get_bearer(h.view());
  const std::optional<Json> tid =
      security::session_value(security::session_stores().client_sessions, token, server::CLIENT_IDLE_MINUTES);
  if (!token.empty()) {
    // The session store is shared by requests, so the erase takes the process-wide lock; it is
    // held for this one step and released before the audit row is written.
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
  // The owner types no name, so the identity is a constant and the key varies only with the client
  // address. The audit row carries no tenant id, as the attempt belongs to no institution.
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

// Replaces the owner key: refuse when the environment sets it, verify the current key under the
// throttle, judge the new one, then write, prove, log and end the owner sessions. No tenant takes
// part, so the audit rows have no tenant id.
void admin_change_owner_key(Handler& h, const RouteMatch& m) {
  const Json& body = object_body(m);
  const auto& cfg = server::config();
  // Either setting alone is enough to refuse, before any key is read from the body.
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
  // Judged after the current key, the other way round from the access-code change, so a wrong
  // current key is counted even when the new one is malformed. An empty text means the new key is
  // accepted.
  if (std::string refusal = security::new_owner_key_refusal(fresh, confirm); !refusal.empty()) {
    return refuse(h, 400, refusal);
  }
  // The current key has just been verified, so comparing the two typed texts is enough and no
  // second hash is needed.
  if (text::constant_time_equal(fresh, current)) {
    return refuse(h, 400, "اختر مفتاح مالك جديدًا مختلفًا عن المفتاح الحالي");
  }
  std::string backup;
  try {
    backup = security::detail::write_owner_auth_hash(security::hash_secret(fresh));
    // Proves the new key before the sessions are cleared. The throw is caught below and its text
    // ends up in the 500 reply, so owner sessions outlive a key that did not take.
    if (!security::admin_key_ok(fresh)) throw std::runtime_error("تعذر التحقق من المفتاح الجديد بعد الحفظ");
    audit_alone(std::nullopt, "owner", "owner_key_change",
                "تم تغيير مفتاح المالك بنجاح وإلغاء جلسات المالك السابقة");
    {
      std::lock_guard<std::recursive_mutex> guard(server::lock());
      // Clears the caller's own session too, which is why the reply asks for a new sign-in.
      security::session_stores().admin_sessions.clear();
    }
    security::clear_login_guards_for_identity("owner", "owner");
  } catch (const std::exception& e) {
    return refuse(h, 500, std::string("تعذر تغيير مفتاح المالك: ") + e.what());
  }
  Json out = ok_reply();
  out["reauthRequired"] = true;
  // Tells only whether a backup was made; the text returned by the write stays out of the reply.
  out["backupCreated"] = !backup.empty();
  h.json(out);
}

// Forgets the owner session of the bearer token. A missing token skips the lock, and the answer is
// ok either way.
void admin_logout(Handler& h, const RouteMatch&) {
  const std::string token = security::get_bearer(h.view());
  if (!token.empty()) {
    std::lock_guard<std::recursive_mutex> guard(server::lock());
    security::session_stores().admin_sessions.erase(token);
  }
  h.json(ok_reply());
}

}  // namespace tavek::http
