/*
 * Holds three replaceable functions in one process-wide record, so the routes can call subsystems
 * they do not link to directly. Setters and getters take the same mutex, and getters hand out
 * copies, so a caller runs its copy with the mutex free and a later install affects only later
 * lookups. The e-invoicing slot is never exposed: owner_einvoice_status calls it or answers with
 * the default record.
 */
#include "server/http/read_services.h"

#include <mutex>
#include <utility>

#include "server/config.h"

namespace tavek::http {

namespace {

struct Services {
  std::mutex m;
  TenantReportFn diagnostics;
  UpdateCheckFn update_check;
  TenantReportFn einvoice_status;
};

// The local static is built on first use, and C++ makes that thread-safe, so a setter may run
// before anything else here has.
Services& services() {
  static Services s;
  return s;
}

}  // namespace

void set_tenant_diagnostics(TenantReportFn fn) {
  std::lock_guard<std::mutex> guard(services().m);
  services().diagnostics = std::move(fn);
}

void set_check_for_update(UpdateCheckFn fn) {
  std::lock_guard<std::mutex> guard(services().m);
  services().update_check = std::move(fn);
}

void set_owner_einvoice_status(TenantReportFn fn) {
  std::lock_guard<std::mutex> guard(services().m);
  services().einvoice_status = std::move(fn);
}

TenantReportFn tenant_diagnostics() {
  std::lock_guard<std::mutex> guard(services().m);
  return services().diagnostics;
}

UpdateCheckFn check_for_update() {
  std::lock_guard<std::mutex> guard(services().m);
  return services().update_check;
}

Json owner_einvoice_status(store::Connection& c, std::int64_t tenant_id) {
  // Copied under the mutex but called after its release. Otherwise a slow report would block every
  // lookup, and one that used these accessors would lock a non-recursive mutex twice.
  TenantReportFn fn;
  {
    std::lock_guard<std::mutex> guard(services().m);
    fn = services().einvoice_status;
  }
  return fn ? fn(c, tenant_id) : default_owner_einvoice_status();
}

Json default_owner_einvoice_status() {
  Json s = Json::object();
  s["statusKey"] = "not_linked";
  s["statusLabel"] = "غير مربوط";
  s["detail"] = "لم يبدأ ربط ZATCA Production";
  s["sandboxBaseline"] = false;
  s["complianceSteps"] = 0;
  s["testProductionSteps"] = 0;
  s["productionIdentityStarted"] = false;
  s["productionIdentityComplete"] = false;
  s["productionMissingCount"] = 0;
  s["backupReady"] = false;
  s["csrReady"] = false;
  s["productionCsidReady"] = false;
  s["networkEnabled"] = false;
  // Derived from the build constant, unlike the literals around it: live network not allowed gives
  // true.
  s["networkLocked"] = !server::ZATCA_LIVE_NETWORK_ALLOWED;
  s["activationState"] = "hard_locked";
  s["activationDryRunReady"] = false;
  s["activationDryRunAt"] = "";
  s["lastUpdatedAt"] = "";
  s["lastOperation"] = "";
  s["lastOperationAt"] = "";
  s["currentIssue"] = "";
  s["currentIssueAt"] = "";
  s["build"] = server::BUILD_ID;
  s["version"] = server::VERSION;
  return s;
}

}  // namespace tavek::http
