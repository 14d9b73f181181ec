// Production preparation routes. Production itself stays locked: nothing here contacts the
// authority, and the activation route refuses every institution.
#include "server/http/routes/einvoice_production.h"

#include "base/refusal.h"
#include "base/value.h"
#include "server/einvoice/production/production_activation.h"
#include "server/einvoice/production/production_csr.h"
#include "server/einvoice/production/production_identity.h"
#include "server/einvoice/production/production_profile.h"
#include "server/einvoice/production/production_readiness.h"
#include "server/einvoice/production/production_views.h"
#include "server/http/core/handler.h"
#include "server/http/routing/route_frame.h"
#include "server/release.h"

namespace tavek::http {

// Serves the production preparation screens and actions of one tenant. The two reads gather their
// results under the lock and reply after it is released; the save, backup, request and dry run
// each wrap one domain call whose writes survive an invalid refusal. Activation stands apart: it
// throws before touching the lock, the body or the tenant. The other functions dereference
// tenant_id unchecked and so rely on the gate having run.
void client_zatca_production_readiness(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  const Json report = store::locked_section(
      [&](store::LockedConnection& c) { return einvoice::zatca_production_readiness(c, tenant_id); });
  h.json(report);
}

void client_zatca_production_preparation(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  // Carries the row and the three reports out of the locked section by value, so the reply can be
  // built without the connection.
  struct Read {
    store::Row profile;
    Json readiness, workflow, csr_summary;
  };
  // The report is computed once and handed to the workflow with the row just read.
  Read r = store::locked_section([&](store::LockedConnection& c) {
    Read out;
    out.profile = einvoice::zatca_live_profile_row(c, tenant_id);
    out.readiness = einvoice::zatca_production_readiness(c, tenant_id);
    // Must follow the two reads above: it takes both the row and the report, and would see empty
    // values if moved before them.
    out.workflow = einvoice::zatca_production_local_workflow(c, tenant_id, out.profile, out.readiness);
    out.csr_summary = einvoice::zatca_production_csr_summary(out.profile);
    return out;
  });
  Json reply = Json::object();
  reply["profile"] = einvoice::zatca_production_profile_public(r.profile);
  // Moving is fine here because the workflow was already derived from this report inside the
  // section.
  reply["readiness"] = std::move(r.readiness);
  reply["identityStatus"] = einvoice::zatca_production_identity_status(r.profile);
  reply["workflow"] = std::move(r.workflow);
  reply["csrSummary"] = std::move(r.csr_summary);
  // A constant, not a stored setting: the reply says false whatever the profile or the readiness
  // report holds.
  reply["networkAllowed"] = false;
  reply["build"] = server::BUILD_ID;
  h.json(reply);
}

void client_zatca_production_save(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  // A body that is no object is refused before the lock, so not even a profile row is written.
  const Json& body = object_body(m);
  h.json(store::locked_section(
      [&](store::LockedConnection& c) {
        return einvoice::zatca_save_production_preparation(c, tenant_id, body);
      },
      store::RefusedWork::KeptWhenInvalid));
}

void client_zatca_production_backup(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  h.json(store::locked_section(
      [&](store::LockedConnection& c) { return einvoice::zatca_create_production_backup(c, tenant_id); },
      store::RefusedWork::KeptWhenInvalid));
}

void client_zatca_production_generate_csr(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  // Read before the lock, so a body that is no object never waits for it. An unset flag is not
  // refused here: it reaches the generator as false, and the decision is left there.
  const bool confirmed = value::is_set(body_member(object_body(m), "confirmedRealData"));
  h.json(store::locked_section(
      [&](store::LockedConnection& c) {
        return einvoice::zatca_generate_production_csr(c, tenant_id, confirmed);
      },
      store::RefusedWork::KeptWhenInvalid));
}

void client_zatca_production_dry_run(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  h.json(store::locked_section(
      [&](store::LockedConnection& c) { return einvoice::zatca_production_activation_dry_run(c, tenant_id); },
      store::RefusedWork::KeptWhenInvalid));
}

// Throws for every request, so neither parameter is named and no reply is written here. Forbidden
// tells the client that the action is barred, not that its input was wrong.
void client_zatca_production_activate(Handler&, const RouteMatch&) {
  throw Refusal(
      RefusalKind::Forbidden,
      "Production hard lock: RC2.9.6 لا يسمح بتفعيل أو إرسال أي طلب حقيقي إلى ZATCA. محاكاة التفعيل "
      "محلية فقط.");
}

}  // namespace tavek::http
