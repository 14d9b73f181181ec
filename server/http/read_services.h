#pragma once
// The read routes' hold on subsystems that are built apart from the routers: the tenant diagnostics,
// the update check and the owner's view of a tenant's e-invoicing state. The server program installs
// the real functions at start; while the diagnostics or the update check is not installed, its
// routes answer like an unknown path.
#include <cstdint>
#include <functional>
#include <string>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::http {

// (connection, tenant id) -> report. The diagnostics run under the process-wide lock.
using TenantReportFn = std::function<Json(store::Connection&, std::int64_t)>;
// (channel: "test" or "stable") -> the update state record, failures included.
using UpdateCheckFn = std::function<Json(const std::string&)>;

// An empty function uninstalls.
void set_tenant_diagnostics(TenantReportFn fn);
void set_check_for_update(UpdateCheckFn fn);
// An empty function restores the default record.
void set_owner_einvoice_status(TenantReportFn fn);

// The installed functions; empty while none is installed.
TenantReportFn tenant_diagnostics();
UpdateCheckFn check_for_update();
// The installed view, or the record of a tenant without any e-invoicing data.
Json owner_einvoice_status(store::Connection& c, std::int64_t tenant_id);
Json default_owner_einvoice_status();

}  // namespace tavek::http
