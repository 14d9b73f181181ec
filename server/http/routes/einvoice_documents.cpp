// The actions on one e-invoice document: signing or hashing through the SDK, the sandbox's
// compliance check and the sandbox's reporting or clearance; and the draft that makes a document. Each runs
// in one locked section whose transaction is the action's: a refusal leaves the database as it was (files a
// service wrote meanwhile stay in the tenant's workspace), and every reply is written after the commit and
// the release. An authority that rejects the document is an outcome the service returns and stores, never an
// error of the route.
#include "server/http/routes/einvoice_documents.h"

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/json_text.h"
#include "base/refusal.h"
#include "server/einvoice/chain/drafts.h"
#include "server/einvoice/documents/signing.h"
#include "server/einvoice/onboarding/compliance_checks.h"
#include "server/einvoice/onboarding/sandbox_submission.h"
#include "server/http/core/handler.h"
#include "server/http/routing/gates.h"
#include "server/http/routing/route_frame.h"
#include "server/store/db.h"
#include "server/store/tenant_accounts.h"

namespace tavek::http {

namespace {

constexpr std::string_view kBadDocumentId = "رقم المستند غير صحيح";

using DocumentService = Json (*)(store::LockedConnection&, std::int64_t tenant_id, std::int64_t invoice_id);

void run_document_action(Handler& h, const RouteMatch& m, DocumentService service) {
  const std::int64_t tenant_id = *m.tenant_id;
  // A bad id is refused before the lock, so it never waits behind a running SDK or sandbox call.
  const std::int64_t invoice_id = path_id(m, kBadDocumentId);
  // A refusal is answered once the section has rolled back and released the lock.
  h.json(
      store::locked_section([&](store::LockedConnection& c) { return service(c, tenant_id, invoice_id); }));
}

}  // namespace

void client_einvoice_sdk_sign(Handler& h, const RouteMatch& m) {
  run_document_action(h, m, [](store::LockedConnection& c, std::int64_t tenant_id, std::int64_t invoice_id) {
    return einvoice::zatca_sdk_sign(c, tenant_id, invoice_id);
  });
}

void client_einvoice_compliance_check(Handler& h, const RouteMatch& m) {
  run_document_action(h, m, einvoice::zatca_compliance_check);
}

void client_einvoice_sandbox_submit(Handler& h, const RouteMatch& m) {
  run_document_action(h, m, einvoice::zatca_submit_sandbox);
}

void client_einvoice_draft(Handler& h, const RouteMatch& m) {
  const std::int64_t tenant_id = *m.tenant_id;
  const Json& body = object_body(m);
  // A draft refused for its input keeps its work: a chain row created by this first use holds exactly
  // what the next call would create. Any other failure rolls the record, the counter and the audit row
  // back together.
  Json invoice = store::locked_section(
      [&](store::LockedConnection& c) {
        if (!store::tenant_exists(c, tenant_id)) throw Refusal(RefusalKind::NotFound, "المؤسسة غير موجودة");
        return einvoice::zatca_create_draft(c, tenant_id, body);
      },
      store::RefusedWork::KeptWhenInvalid);
  Json reply = Json::object();
  reply["invoice"] = std::move(invoice);
  h.json(201, reply);
}

}  // namespace tavek::http
