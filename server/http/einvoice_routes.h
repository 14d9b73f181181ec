#pragma once
// The POST routes of e-invoicing onboarding: the sandbox profile save and the actions, each a thin
// frame around one domain operation of server/einvoice. The route table runs the institution gate
// before them.
#include <cstdint>
#include <functional>

#include "base/json_text.h"
#include "server/http/routing/router.h"
#include "server/store/db.h"

namespace tavek::http {

class Handler;

// The frame every e-invoicing action shares, once the gate has passed: the process-wide lock, then
// one connection on which operation(c, tenant_id) runs. Its return commits and is answered 200 with
// the returned object; a ValueError commits what the operation wrote before it (a failure status,
// its audit row) and is answered 400 {"error": message}; anything else rolls back and reaches the
// error guard. Replies are written after the lock is released.
using EinvoiceOperation = std::function<Json(store::Connection&, std::int64_t tenant_id)>;
void run_einvoice_action(Handler& h, const RouteMatch& m, const EinvoiceOperation& operation);

void client_zatca_profile_save(Handler& h, const RouteMatch& m);          // institution
void client_zatca_csr_generate(Handler& h, const RouteMatch& m);          // institution
void client_zatca_compliance_csid(Handler& h, const RouteMatch& m);       // institution
void client_zatca_compliance_next(Handler& h, const RouteMatch& m);       // institution
void client_zatca_production_csid(Handler& h, const RouteMatch& m);       // institution
void client_zatca_test_production_next(Handler& h, const RouteMatch& m);  // institution
void client_einvoice_draft(Handler& h, const RouteMatch& m);              // institution

// The actions on one e-invoice document of the session's tenant, named by the path's fourth piece.
// Unlike the onboarding actions, a refusal rolls everything the action wrote back.
void client_einvoice_sdk_sign(Handler& h, const RouteMatch& m);          // institution
void client_einvoice_compliance_check(Handler& h, const RouteMatch& m);  // institution
void client_einvoice_sandbox_submit(Handler& h, const RouteMatch& m);    // institution

// Production preparation: the readiness report and the preparation view, the identity save, the
// backup, the production request and the activation dry run, all under the lock, and the
// activation, which production's hard lock refuses to every institution.
void client_zatca_production_readiness(Handler& h, const RouteMatch& m);     // GET, institution
void client_zatca_production_preparation(Handler& h, const RouteMatch& m);   // GET, institution
void client_zatca_production_save(Handler& h, const RouteMatch& m);          // institution
void client_zatca_production_backup(Handler& h, const RouteMatch& m);        // institution
void client_zatca_production_generate_csr(Handler& h, const RouteMatch& m);  // institution
void client_zatca_production_dry_run(Handler& h, const RouteMatch& m);       // institution
void client_zatca_production_activate(Handler& h, const RouteMatch& m);      // institution

}  // namespace tavek::http
