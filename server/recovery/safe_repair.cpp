/*
 * Runs one ordered sequence on a single connection: read the tenant row, its diagnostics and its
 * document, store a backup, upgrade what is stored in weaker form, store a second backup, then
 * diagnose again. Each helper changes one kind of row and returns a count or flag, from which
 * tenant_safe_repair builds the change total and the action texts. They share the caller's
 * transaction, so an exception passes straight out and the steps already done stay uncommitted.
 * The first backup must stay ahead of every helper's write, because it also takes the write lock
 * that the later reads rely on.
 */
#include "server/recovery/safe_repair.h"

#include <stdexcept>
#include <string>

#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/local_secret.h"
#include "server/dates.h"
#include "server/recovery/diagnostics.h"
#include "server/security/secrets.h"
#include "server/store/audit.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_data.h"

namespace tavek::recovery {

namespace detail {

// One set of hooks for the whole process, handed out by mutable reference: a hook that was set
// stays in force until it is cleared. An empty function means the normal behaviour.
SafeRepairHooks& safe_repair_hooks() {
  static SafeRepairHooks hooks;
  return hooks;
}

}  // namespace detail

namespace {

// Table and column names of the credential statements come only from these fixed lists.
constexpr const char* kProfileTables[] = {"zatca_security_profiles", "zatca_production_profiles"};
// SQL placeholders bind values, not table or column names, so these are joined into the statement
// text. Every column is tried on both tables.
constexpr const char* kCredentialColumns[] = {"compliance_token", "compliance_secret", "production_token",
                                              "production_secret", "private_key_protected"};
constexpr const char* kProtectionFailure = "تعذر حماية بيانات اعتماد ZATCA محليًا عبر Windows DPAPI: ";

// An empty code stays empty instead of becoming the hash of an empty text, and a hashed one is
// left alone: hashing it again would make the real code stop matching. A second repair therefore
// finds nothing to do here.
bool needs_hash(const std::string& code) { return !code.empty() && !security::is_hashed_secret(code); }

// The protected form of a secret, opened again before it replaces the stored value: a form that
// would not open back to the same text would lose the credential for good.
std::string protect_checked(const std::string& plain) {
  std::string sealed = platform::protect_local_secret(plain);
  // This runs while the parameters of the UPDATE in protect_credentials are being built, so a
  // throw leaves the stored value as it was.
  if (platform::unprotect_local_secret(sealed) != plain)
    throw ValueError(std::string(kProtectionFailure) + "the protected value does not open again");
  return sealed;
}

// Returns a reference into report, or to a shared empty object when the key is absent, so report
// must outlive the result. With duplicate keys the first entry counts.
const Json& first_check(const Json& report, std::string_view key) {
  static const Json none = Json::object();
  for (const Json& entry : report.at("checks"))
    if (entry.value("key", "") == key) return entry;
  return none;
}

// Only the status "error" counts. A warning, or a check that is absent from the report, does not
// stop the repair.
bool check_failed(const Json& report, std::string_view key) {
  return first_check(report, key).value("status", "") == "error";
}

// Gives the number of rows upgraded, 0 or 1. The row was read before the first backup took the
// write lock, so the code in it may be out of date by now; in that case no row matches and nothing
// is counted.
int hash_tenant_code(store::Connection& c, std::int64_t tenant_id, const store::Row& tenant) {
  const std::string code = value::member_text(tenant, "access_code");
  if (!needs_hash(code)) return 0;
  // Conditional on the value read first: a code changed meanwhile by a writer outside the
  // process-wide lock stays as that writer left it.
  return c.execute("UPDATE tenants SET access_code=? WHERE id=? AND access_code=?",
                   Json::array({security::hash_secret(code), tenant_id, code})) > 0
             ? 1
             : 0;
}

// Counts upgraded codes, not accounts: with one plain, one empty and one hashed code the result is
// 1.
int hash_technician_codes(store::Connection& c, std::int64_t tenant_id) {
  int count = 0;
  // Read after the first backup's insert: the repair holds the database's write lock from there on.
  for (const store::Row& r :
       c.query("SELECT tenant_id,tech_id,access_code FROM technician_accounts WHERE tenant_id=?",
               Json::array({tenant_id}))) {
    const std::string code = value::member_text(r, "access_code");
    if (!needs_hash(code)) continue;
    c.execute("UPDATE technician_accounts SET access_code=?,updated_at=? WHERE tenant_id=? AND tech_id=?",
              Json::array({security::hash_secret(code), server::now_iso(), tenant_id, r.at("tech_id")}));
    ++count;
  }
  return count;
}

// Counts values, not rows: two plain secrets in one table and one in the other give 3. A tenant
// without a row in a table is skipped for that table.
int protect_credentials(store::Connection& c, std::int64_t tenant_id) {
  int count = 0;
  for (const char* table : kProfileTables) {
    const auto row =
        c.query_one(std::string("SELECT * FROM ") + table + " WHERE tenant_id=?", Json::array({tenant_id}));
    if (!row) continue;
    for (const char* column : kCredentialColumns) {
      const Json* v = value::member(*row, column);
      if (v == nullptr) continue;  // an older schema without the column
      const std::string stored = value::text_form(v);
      // The prefix marks a value that is already protected; wrapping it again would make one
      // opening return the sealed text instead of the secret.
      if (stored.empty() || text::starts_with(stored, "DPAPI:")) continue;
      std::string plain = stored;
      // This form is opened first, so that the new value seals the secret itself and not its
      // encoded text. If it opens to nothing, the column is left unchanged.
      if (text::starts_with(stored, "DEV64:")) {
        plain = platform::unprotect_local_secret(stored);
        if (plain.empty()) continue;
      }
      c.execute(std::string("UPDATE ") + table + " SET " + column + "=? WHERE tenant_id=?",
                Json::array({protect_checked(plain), tenant_id}));
      ++count;
    }
  }
  return count;
}

// Returns true only when it wrote. Network off and state "hard_locked" must both hold for the row
// to be left alone, which also keeps its updated_at; network 1 with "hard_locked", or network 0
// with another state, is rewritten.
bool relock_production(store::Connection& c, std::int64_t tenant_id) {
  const auto row =
      c.query_one("SELECT network_enabled,activation_state FROM zatca_production_profiles WHERE tenant_id=?",
                  Json::array({tenant_id}));
  if (!row) return false;
  const bool network_on = detail::stored_whole_number(row->at("network_enabled"), "network_enabled") != 0;
  if (!network_on && value::member_text(*row, "activation_state") == "hard_locked") return false;
  c.execute(
      "UPDATE zatca_production_profiles SET network_enabled=0,activation_state='hard_locked',updated_at=? "
      "WHERE tenant_id=?",
      Json::array({server::now_iso(), tenant_id}));
  return true;
}

// The optimisation may fail harmlessly, but on some errors (disk full, I/O, busy, memory) SQLite
// rolls the whole transaction back itself; going on would commit only the second half of the repair
// and report a first backup that no longer exists.
std::string optimize(store::Connection& c) {
  const auto& step = detail::safe_repair_hooks().optimize;
  bool ok = true;
  try {
    if (step)
      step(c);
    else
      c.query("PRAGMA optimize");
  } catch (const std::exception&) {
    ok = false;
  }
  // Tested after success as well as after a caught error, since a swallowed exception alone does
  // not tell whether the transaction survived. The throw stops the repair before the second
  // backup.
  if (!c.in_transaction())
    throw std::runtime_error("the repair's transaction ended during the SQLite optimisation");
  return ok ? "تم تشغيل تحسين SQLite الآمن" : "تم تجاوز تحسين SQLite؛ لم تتغير البيانات";
}

}  // namespace

Json tenant_safe_repair(store::LockedConnection& c, std::int64_t tenant_id, std::string_view actor_view) {
  const std::string actor(actor_view);
  const auto tenant = c.query_one("SELECT * FROM tenants WHERE id=?", Json::array({tenant_id}));
  if (!tenant) throw ValueError("المؤسسة غير موجودة");
  Json before = tenant_diagnostics(c, tenant_id);
  if (check_failed(before, "database") || check_failed(before, "foreign_keys"))
    throw ValueError(kSafeRepairRefusal);

  // Loaded once and used for both backups, so they carry the same data and revision. The helpers
  // in between change account and profile rows, not this copy.
  const store::TenantDocument doc = store::load_normalized_data(c, tenant_id);
  if (const auto& hook = detail::safe_repair_hooks().before_first_backup) hook(c);
  const auto [backup_id, backup_at] =
      store::create_server_backup(c, tenant_id, doc.data, doc.revision, "pre_safe_repair", actor);
  Json actions = Json::array();
  actions.push_back("تم إنشاء نسخة أمان موقعة #" + std::to_string(backup_id) + " قبل الإصلاح");
  // Adds up upgraded values only: one tenant code, two technician codes, three credentials and a
  // relock give 7. Backups and the optimisation add an action text but no change.
  std::int64_t changes = 0;

  if (hash_tenant_code(c, tenant_id, *tenant) > 0) {
    ++changes;
    actions.push_back("تم ترقية رمز دخول المؤسسة إلى PBKDF2-SHA256");
  }
  if (const int techs = hash_technician_codes(c, tenant_id); techs > 0) {
    changes += techs;
    actions.push_back("تم ترقية حماية " + std::to_string(techs) + " رمز فني");
  }
  if (const int credentials = protect_credentials(c, tenant_id); credentials > 0) {
    changes += credentials;
    actions.push_back("تمت حماية " + std::to_string(credentials) +
                      " قيمة اعتماد ZATCA قديمة دون كشف محتواها");
  }
  if (relock_production(c, tenant_id)) {
    ++changes;
    actions.push_back("تمت إعادة قفل اتصال ZATCA Production وفق سياسة هذا الإصدار");
  }
  actions.push_back(optimize(c));

  const auto [post_id, post_at] =
      store::create_server_backup(c, tenant_id, doc.data, doc.revision, "post_safe_repair", actor);
  // Trimming waits until both backups are stored, so the list it works on includes them.
  store::prune_server_backups(c, tenant_id);
  actions.push_back("تم إنشاء نسخة تحقق بعد الإصلاح #" + std::to_string(post_id));
  store::audit(c, tenant_id, actor, "safe_repair",
               "فحص وإصلاح آمن للمؤسسة؛ " + std::to_string(changes) + " ترقية حماية؛ نسخ الأمان #" +
                   std::to_string(backup_id) + " و#" + std::to_string(post_id));

  // Read on the same connection, so it sees the repair's own writes although they are not
  // committed yet.
  Json after = tenant_diagnostics(c, tenant_id);
  Json manual = Json::array();
  // Whatever still warns or fails is passed on for manual work. The "backup" check is left out of
  // this list but remains visible in "after".
  for (const Json& entry : after.at("checks")) {
    const std::string status = entry.value("status", "");
    if ((status == "warning" || status == "error") && entry.value("key", "") != "backup")
      manual.push_back(entry);
  }
  Json result = Json::object();
  result["ok"] = true;
  result["checkedAt"] = server::now_iso();
  result["backupId"] = backup_id;
  result["postBackupId"] = post_id;
  result["backupAt"] = backup_at;
  result["postBackupAt"] = post_at;
  result["changes"] = changes;
  result["actions"] = std::move(actions);
  result["before"] = std::move(before);
  result["after"] = std::move(after);
  result["manualItems"] = std::move(manual);
  result["safeOnly"] = true;
  return result;
}

}  // namespace tavek::recovery
