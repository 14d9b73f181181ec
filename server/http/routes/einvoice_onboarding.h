#pragma once
// The POST routes of e-invoicing onboarding: the sandbox profile save and the actions, each a thin
// frame around one domain operation of server/einvoice. The route table runs the institution gate
// before them.
#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

void client_zatca_profile_save(Handler& h, const RouteMatch& m);          // institution
void client_zatca_csr_generate(Handler& h, const RouteMatch& m);          // institution
void client_zatca_compliance_csid(Handler& h, const RouteMatch& m);       // institution
void client_zatca_compliance_next(Handler& h, const RouteMatch& m);       // institution
void client_zatca_production_csid(Handler& h, const RouteMatch& m);       // institution
void client_zatca_test_production_next(Handler& h, const RouteMatch& m);  // institution

}  // namespace tavek::http
