// The actions on one e-invoice document: signing or hashing through the SDK, the sandbox's
// compliance check and the sandbox's reporting or clearance; and the draft that makes a document. Each runs
// in one locked section whose transaction is the action's: a refusal leaves the database as it was (files a
// service wrote meanwhile stay in the tenant's workspace), and every reply is written after the commit and
// the release. An authority that rejects the document is an outcome the service returns and stores, never an
// error of the route.
#include "server/http/routes/einvoice_documents.h"

#include <cstdint>
#include <string_view>

#include "base/errors.h"
#include "base/json_text.h"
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

using DocumentService = Json (*)(store::Connection&, std::int64_t tenant_id, std::int64_t invoice_id);

void run_document_action(Handler& h, const RouteMatch& m, DocumentService service) {
  const std::int64_t tenant_id = *m.tenant_id;
  // A bad id is refused before the lock, so it never waits behind a running SDK or sandbox call.
  const std::int64_t invoice_id = path_id(m, kBadDocumentId);
  Json result;
  try {
    result = locked_section([&](store::Connection& c) { return service(c, tenant_id, invoice_id); });
  } catch (const ValueError& e) {
    // The section has rolled back and released the lock by the time the refusal is written.
    return refuse(h, 400, e.what());
  }
  h.json(result);
}

}  // namespace

void client_einvoice_sdk_sign(Handler& h, const RouteMatch& m) {
  run_document_action(h, m, [](store::Connection& c, std::int64_t tenant_id, std::int64_t invoice_id) {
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
  struct Outcome {
    int status = 201;
    std::string refusal;
    Json invoice;
  };
  // A refusal commits: a chain row created by this first use holds exactly what the next call
  // would create. Any other failure rolls the record, the counter and the audit row back together.
  const Outcome out = locked_section([&](store::Connection& c) {
    Outcome o;
    if (!store::tenant_exists(c, tenant_id)) {
      o.status = 404;
      o.refusal = "المؤسسة غير موجودة";
      return o;
    }
    try {
      o.invoice = einvoice::zatca_create_draft(c, tenant_id, body);
    } catch (const ValueError& e) {
      o.status = 400;
      o.refusal = e.what();
    }
    return o;
  });
  if (out.status != 201) return refuse(h, out.status, out.refusal);
  Json reply = Json::object();
  reply["invoice"] = out.invoice;
  h.json(201, reply);
}

}  // namespace tavek::http
