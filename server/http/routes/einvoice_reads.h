#pragma once
// The GET routes of the e-invoicing screens: the sandbox security profile with the readiness
// summary, the list of commercial e-invoices, and one document with its XML texts. The route table
// runs the institution gate before them.
#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

void client_zatca_security(Handler& h, const RouteMatch& m);       // not locked
void client_einvoice_signed_xml(Handler& h, const RouteMatch& m);  // not locked
void client_einvoices(Handler& h, const RouteMatch& m);            // locked
void client_einvoice_xml(Handler& h, const RouteMatch& m);         // not locked

}  // namespace tavek::http
