#pragma once
// The routes of e-invoice documents: the draft that makes one, and the actions on one document of
// the session's tenant, named by the path's fourth piece. Unlike the onboarding actions, a refusal
// of a document action rolls everything the action wrote back. The route table runs the institution
// gate before them.
#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

void client_einvoice_draft(Handler& h, const RouteMatch& m);             // institution
void client_einvoice_sdk_sign(Handler& h, const RouteMatch& m);          // institution
void client_einvoice_compliance_check(Handler& h, const RouteMatch& m);  // institution
void client_einvoice_sandbox_submit(Handler& h, const RouteMatch& m);    // institution

}  // namespace tavek::http
