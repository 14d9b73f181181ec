#include "server/http/routes/einvoice_reads.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "base/refusal.h"
#include "server/config.h"
#include "server/einvoice/chain/invoice_views.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/onboarding/readiness_summary.h"
#include "server/http/core/handler.h"
#include "server/http/routing/gates.h"
#include "server/http/routing/route_frame.h"
#include "server/store/db.h"

namespace tavek::http {

namespace {

constexpr const char* kBadDocumentId = "رقم الفاتورة الإلكترونية غير صحيح";
constexpr const char* kDocumentMissing = "المستند الإلكتروني غير موجود";
constexpr const char* kNotSignedYet = "لا توجد نسخة XML موقعة بعد";

// One document of the tenant with its XML texts. Another tenant's document is not found, exactly
// like a missing one. The read takes no lock: one query, and the view built after the connection
// has closed.
void answer_document(Handler& h, const RouteMatch& m, bool signed_only) {
  const std::int64_t tid = m.tenant_id.value();
  const std::int64_t id = path_id(m, kBadDocumentId);
  const std::optional<store::Row> row = store::unlocked_section(
      [&](store::UnlockedConnection& c) { return einvoice::zatca_invoice_row(c, tid, id); });
  if (!row) throw Refusal(RefusalKind::NotFound, kDocumentMissing);
  Json view = einvoice::zatca_invoice_public(*row, true);
  const Json& signed_xml = view["xmlSigned"];
  if (signed_only && (!signed_xml.is_string() || signed_xml.get_ref<const std::string&>().empty()))
    throw Refusal(RefusalKind::Conflict, kNotSignedYet);
  Json reply = Json::object();
  reply["invoice"] = std::move(view);
  h.json(reply);
}

}  // namespace

void client_zatca_security(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = m.tenant_id.value();
  store::Row profile;
  Json readiness;
  // No process-wide lock: the only write is the default profile row, an insert that a concurrent
  // first reader's row simply wins over.
  store::unlocked_section([&](store::UnlockedConnection& c) {
    profile = einvoice::zatca_profile_row(c, tid);
    readiness = einvoice::zatca_readiness(c, tid);
  });
  Json reply = Json::object();
  reply["profile"] = einvoice::zatca_profile_public(profile);
  reply["readiness"] = std::move(readiness);
  reply["sandboxBase"] = server::config().ZATCA_SANDBOX_BASE;
  reply["productionEnabled"] = false;
  h.json(reply);
}

void client_einvoice_signed_xml(Handler& h, const RouteMatch& m) { answer_document(h, m, true); }

void client_einvoices(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = m.tenant_id.value();
  std::vector<store::Row> rows;
  Json readiness = store::locked_section([&](store::LockedConnection& c) {
    rows = einvoice::zatca_commercial_invoice_rows(c, tid, 200);
    return einvoice::zatca_readiness(c, tid);
  });
  Json invoices = Json::array();
  for (const store::Row& row : rows) invoices.push_back(einvoice::zatca_invoice_public(row, false));
  Json reply = Json::object();
  reply["invoices"] = std::move(invoices);
  reply["readiness"] = std::move(readiness);
  h.json(reply);
}

void client_einvoice_xml(Handler& h, const RouteMatch& m) { answer_document(h, m, false); }

}  // namespace tavek::http
