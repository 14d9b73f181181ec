#include "server/technicians/sign_in.h"

#include <optional>
#include <string>
#include <utility>

#include "base/refusal.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/network/network_settings.h"
#include "server/security/codes.h"
#include "server/security/secret_check.h"
#include "server/security/secrets.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "server/store/audit.h"
#include "server/store/tenant_accounts.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"
#include "server/technicians/account_update.h"
#include "server/technicians/accounts.h"
#include "server/technicians/alerts.h"
#include "server/technicians/branding.h"
#include "server/technicians/document_lists.h"
#include "server/technicians/order_view.h"
#include "server/technicians/preventive.h"
#include "server/technicians/tech_sessions.h"

namespace tavek::technicians {

namespace {

constexpr std::string_view kMissingInput = "أدخل معرف المؤسسة ورقم الفني من 00001 إلى 10000 وكلمة المرور";
constexpr std::string_view kWrongLogin =
    "معرف المؤسسة أو رقم الفني أو كلمة المرور غير صحيحة، أو حساب الفني غير نشط";
constexpr std::string_view kRemoteOff = "دخول الفني عن بُعد غير مفعل لهذه المؤسسة";

std::function<void()>& between_sections_hook() {
  static std::function<void()> hook;
  return hook;
}

using value::member_text;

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
  rows.tenant = store::tenant_row_by_code(c, code);
  if (!rows.tenant) return rows;
  rows.tenant_id = rows.tenant->at("id").get<std::int64_t>();
  // Only the document's technicians are needed: the whole document is not read under the lock.
  const Json techs = store::load_technicians(c, rows.tenant_id);
  const Json* technician = find_technician_by_number(techs, number);
  if (technician == nullptr) return rows;
  rows.technician = *technician;
  rows.tech_id = member_text(*technician, "id");
  if (rows.tech_id.empty()) return rows;
  rows.account = enabled_tech_account(c, rows.tenant_id, rows.tech_id);
  if (rows.account) rows.stored = member_text(*rows.account, "access_code");
  return rows;
}

bool active(const SignInRows& rows) { return technician_is_active(rows.technician); }

// The sign-in as typed: institution code, technician number and password, normalised.
struct Attempt {
  std::string code, number, password;
};

Attempt read_attempt(const Json& body) {
  Attempt a;
  a.code = security::normalize_tenant_login_code(value::text_or_empty(body, "subscriber_id"));
  a.number = security::normalize_technician_number(value::text_or_empty(body, "technician_id"));
  // A password member that is present is used even when it is empty.
  const char* password_name = body.contains("password") ? "password" : "technician_code";
  a.password = text::trim(value::text_or_empty(body, password_name));
  if (a.code.empty() || a.number.empty() || a.password.empty())
    throw Refusal(RefusalKind::Invalid, std::string(kMissingInput));
  return a;
}

// The first locked section: the rows the password is tested against. The allow-list opens this path
// to phones while any institution has mobile access on; one that has it off is reachable only from
// its own computer, whatever the number and password.
SignInRows first_rows(store::LockedConnection& c, const Attempt& a, bool local_request) {
  SignInRows rows = read_rows(c, a.code, a.number);
  if (rows.tenant && !local_request && !network::mobile_access_enabled(rows.tenant_id))
    throw Refusal(RefusalKind::Forbidden, std::string(kRemoteOff));
  return rows;
}

// The password test, with no lock held: whether the typed password opens the account the rows
// name. A password longer than any that can be stored never matches, not even the one that its
// first characters are.
bool password_opens(const Attempt& a, const SignInRows& first) {
  return first.account && text::length(a.password) <= kTechPasswordChars &&
         security::verify_secret(a.password, first.stored) && active(first);
}

// What the sign-in answers with, gathered by the second locked section and the read after it.
struct Success {
  Json tenant, technician, branding, orders;
  std::string tech_id, stored;
};

// The second locked section: goes on only when the technician, the account and its stored password
// are still those that were tested, then records the sign-in and the session row.
security::SecretCheck confirm(store::LockedConnection& c, const Attempt& a, const SignInRows& first,
                              const std::string& rehashed, IssuedTechSession& session,
                              const security::SettleSuccess& settle,
                              std::optional<std::int64_t>& known_tenant, Success& done) {
  SignInRows now = read_rows(c, a.code, a.number);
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
               "تم تسجيل دخول الفني رقم " + a.number + " إلى بوابة تافك برو");
  done.branding = company_branding(c, now.tenant_id);
  // Most sign-ins find nothing due: deciding that from the assets and orders spares loading the
  // whole document under the lock.
  if (preventive_work_due(c, now.tenant_id)) ensure_preventive_orders(c, now.tenant_id);
  // The session row goes with the sign-in's own commit: one sync for both, and no second writer
  // that the next sign-in's section would have to wait for.
  write_tech_session_row(c, session);
  done.tech_id = value::text_form(account_tech);
  done.tenant = store::tenant_public(*now.tenant);
  done.technician = std::move(now.technician);
  return security::SecretCheck::Passed;
}

Json success_reply(const IssuedTechSession& session, std::int64_t tenant_id, Success& done) {
  Json out = Json::object();
  out["token"] = session.token;
  out["tenant"] = std::move(done.tenant);
  out["technician"] = std::move(done.technician);
  out["branding"] = std::move(done.branding);
  out["orders"] = std::move(done.orders);
  out["writable"] = true;
  out["sessionHours"] = security::TECH_SESSION_HOURS;
  out["offlineCredentialFingerprint"] = session.fingerprint;
  out["alertChannel"] = tech_alert_channel_for_session(session.token, tenant_id, done.tech_id);
  return out;
}

}  // namespace

void set_between_tech_sign_in_sections(std::function<void()> hook) {
  between_sections_hook() = std::move(hook);
}

Json tech_login(const security::RequestView& request, bool local_request, const Json& body) {
  const Attempt a = read_attempt(body);
  std::optional<std::int64_t> known_tenant;  // set once the code names a tenant
  Success done;
  IssuedTechSession session;
  const security::ThrottleRule rule{
      "technician", a.code + ":" + a.number, security::kLoginWait, security::kLoginLock, kWrongLogin, [&] {
        if (known_tenant)
          store::audit_alone(*known_tenant, "security", "login_failed",
                             "محاولة دخول غير ناجحة لبوابة الفني — رقم الفني " + a.number);
      }};
  security::run_secret_check(request, rule, [&](const security::SettleSuccess& settle) {
    const SignInRows first =
        store::locked_section([&](store::LockedConnection& c) { return first_rows(c, a, local_request); });
    if (first.tenant) known_tenant = first.tenant_id;
    if (!password_opens(a, first)) return security::SecretCheck::Failed;
    // A password still stored in the clear is hashed now, so that neither the account nor the
    // fingerprint handed to the phone is an unsalted digest of it.
    const std::string rehashed =
        security::is_hashed_secret(first.stored) ? std::string() : security::hash_secret(first.stored);
    // The token and its digests are made before the lock; the second section goes on only with the
    // stored code tested here, so the fingerprint is that of the code it leaves.
    session = issue_tech_session(first.tenant_id, value::text_form(first.account->at("tech_id")),
                                 rehashed.empty() ? first.stored : rehashed);
    if (between_sections_hook()) between_sections_hook()();
    // The order list is read after the lock is released, on a snapshot taken before it, so it shows
    // exactly what the section left.
    return store::locked_then_snapshot_section(
        [&](store::LockedConnection& c) {
          return confirm(c, a, first, rehashed, session, settle, known_tenant, done);
        },
        [&](store::UnlockedConnection& c, security::SecretCheck verdict) {
          if (verdict == security::SecretCheck::Passed)
            done.orders = tech_orders_public(c, first.tenant_id, done.tech_id, false).orders;
        });
  });
  // The memory record is made once the whole sign-in has gone through; a row that a failure after
  // the section leaves names a token that nobody was given.
  remember_tech_session(session);
  return success_reply(session, *known_tenant, done);
}

void tech_logout(const security::RequestView& request) {
  const std::string token = security::get_bearer(request);
  // Resolved before anything is removed, so a session known only from its row is logged out too.
  const std::optional<TechSession> session = tech_session(request);
  if (!token.empty()) {
    security::end_session(security::session_stores().tech_sessions, token);
    delete_persistent_tech_session(token);
  }
  if (session) {
    store::unlocked_section([&](store::UnlockedConnection& c) {
      const Json technician = tech_payload(c, session->tenant_id, session->tech_id);
      store::audit(c, session->tenant_id, "technician:" + member_text(technician, "name"), "tech_logout",
                   "تم تسجيل خروج الفني من بوابة التافك");
    });
  }
}

}  // namespace tavek::technicians
