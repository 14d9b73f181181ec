// E-invoicing onboarding routes: the EGS identity save, the request and key, the compliance and
// production credentials and the onboarding steps.
#include "server/http/routes/einvoice_onboarding.h"

#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "server/einvoice/credentials/csr_generation.h"
#include "server/einvoice/credentials/profile_save.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/onboarding/compliance_csid.h"
#include "server/einvoice/onboarding/compliance_step.h"
#include "server/einvoice/onboarding/production_csid.h"
#include "server/einvoice/onboarding/test_production.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_frame.h"

namespace tavek::http {

// Runs the onboarding actions for the session's tenant. Each function takes the id from the route
// match, makes one einvoice call inside a locked section and sends its result as JSON once that
// section has ended. The functions keep no state between requests. They dereference tenant_id
// unchecked, so the institution gate must have filled it first.
void client_zatca_profile_save(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  const Json& body = object_body(m);
  // Unlike the actions below, the save does not pass KeptWhenInvalid, so it does not ask for its
  // writes to outlive an invalid refusal.
  h.json(store::locked_section(
      [&](store::LockedConnection& c) { return einvoice::zatca_profile_save(c, tenant_id, body); }));
}

void client_zatca_csr_generate(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  // KeptWhenInvalid lets what the step wrote before refusing as invalid stay stored; without it
  // the refusal would roll that back too.
  h.json(store::locked_section(
      [&](store::LockedConnection& c) { return einvoice::zatca_generate_csr(c, tenant_id); },
      store::RefusedWork::KeptWhenInvalid));
}

void client_zatca_compliance_csid(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  // Taken from the body before the lock and passed on as raw JSON: its type is not checked here.
  const Json otp = body_member(object_body(m), "otp");
  h.json(store::locked_section(
      [&](store::LockedConnection& c) { return einvoice::zatca_request_compliance_csid(c, tenant_id, otp); },
      store::RefusedWork::KeptWhenInvalid));
}

void client_zatca_compliance_next(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  // The client sends no step number, so the domain call has only the tenant and the connection to
  // choose the next step from.
  h.json(store::locked_section(
      [&](store::LockedConnection& c) { return einvoice::zatca_next_compliance_step(c, tenant_id); },
      store::RefusedWork::KeptWhenInvalid));
}

void client_zatca_production_csid(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  h.json(store::locked_section(
      [&](store::LockedConnection& c) { return einvoice::zatca_request_production_csid(c, tenant_id); },
      store::RefusedWork::KeptWhenInvalid));
}

void client_zatca_test_production_next(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  h.json(store::locked_section(
      [&](store::LockedConnection& c) { return einvoice::zatca_run_test_production_step(c, tenant_id); },
      store::RefusedWork::KeptWhenInvalid));
}

}  // namespace tavek::http
