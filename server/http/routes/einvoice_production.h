#pragma once
// Production preparation: the readiness report and the preparation view, the identity save, the
// backup, the production request and the activation dry run, all under the lock, and the
// activation, which production's hard lock refuses to every institution. The route table runs the
// institution gate before them.
#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

void client_zatca_production_readiness(Handler& h, const RouteMatch& m);     // GET, institution
void client_zatca_production_preparation(Handler& h, const RouteMatch& m);   // GET, institution
void client_zatca_production_save(Handler& h, const RouteMatch& m);          // institution
void client_zatca_production_backup(Handler& h, const RouteMatch& m);        // institution
void client_zatca_production_generate_csr(Handler& h, const RouteMatch& m);  // institution
void client_zatca_production_dry_run(Handler& h, const RouteMatch& m);       // institution
void client_zatca_production_activate(Handler& h, const RouteMatch& m);      // institution

}  // namespace tavek::http
