#include "server/einvoice/chain/invoice_chain.h"

#include "base/crypto.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/einvoice/documents/ubl_invoice.h"
#include "server/einvoice/number_rules.h"
#include "server/store/schema.h"

namespace tavek::einvoice {

InvoiceChainState zatca_chain_slot(store::LockedConnection& c, std::int64_t tenant_id) {
  const Json id = Json::array({tenant_id});
  std::optional<store::Row> row = c.query_one("SELECT * FROM zatca_invoice_chain WHERE tenant_id=?", id);
  if (!row) {
    c.execute(
        "INSERT INTO zatca_invoice_chain(tenant_id,next_icv,previous_invoice_hash,updated_at) "
        "VALUES(?,1,?,?)",
        Json::array({tenant_id, store::ZATCA_INITIAL_PIH, server::now_iso()}));
    row = c.query_one("SELECT * FROM zatca_invoice_chain WHERE tenant_id=?", id);
  }
  InvoiceChainState s;
  const Json* icv = value::member(*row, "next_icv");
  const std::int64_t n = value::is_blank(icv) ? 0 : value::whole_number(icv).value_or(0);
  s.next_icv = n == 0 ? 1 : n;
  const Json* pih = value::member(*row, "previous_invoice_hash");
  s.previous_invoice_hash =
      value::is_blank(pih) ? std::string(store::ZATCA_INITIAL_PIH) : value::text_form(pih);
  return s;
}

NewDocumentIdentity zatca_new_document_identity(store::LockedConnection& c, std::int64_t tenant_id,
                                                std::string_view prefix) {
  NewDocumentIdentity id;
  id.slot = zatca_chain_slot(c, tenant_id);
  id.uuid = crypto::uuid4();
  std::string tenant_code;
  if (const auto t = c.query_one("SELECT tenant_code FROM tenants WHERE id=?", Json::array({tenant_id})))
    tenant_code = value::text_or_empty(*t, "tenant_code");
  id.invoice_number = std::string(prefix) + "-" + tenant_code + "-" + padded_icv(id.slot.next_icv);
  return id;
}

void zatca_advance_chain(store::LockedConnection& c, std::int64_t tenant_id, std::int64_t icv) {
  c.execute("UPDATE zatca_invoice_chain SET next_icv=?, updated_at=? WHERE tenant_id=?",
            Json::array({icv + 1, server::now_iso(), tenant_id}));
}

std::int64_t detail::zatca_insert_unsigned(store::LockedConnection& c, const UnsignedDocument& d,
                                           const UnsignedUblInvoice& built) {
  // No OR REPLACE / OR IGNORE: a taken counter value fails the whole call instead of forking the chain.
  c.execute(
      "INSERT INTO "
      "zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,source_kind,source_id,issue_at,"
      "currency,subtotal,tax_amount,total,tax_rate,previous_invoice_hash,invoice_hash,xml_draft,status,"
      "zatca_response,created_at,document_kind,report_mode,document_code,subtype_code,buyer_id,buyer_name,"
      "buyer_vat,reference_invoice_id,reference_uuid,qr_base64,draft_sha256,validation_json,"
      "compliance_request_id) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      Json::array({d.tenant_id,
                   d.icv,
                   d.invoice_number,
                   d.uuid,
                   d.mode == "standard" ? "tax" : "simplified",
                   d.source_kind,
                   d.source_id,
                   d.issue_at,
                   "SAR",
                   built.base,
                   built.tax,
                   built.total,
                   built.rate,
                   d.previous_invoice_hash,
                   "",
                   built.xml,
                   "draft_unsigned",
                   "",
                   server::now_iso(),
                   d.kind,
                   d.mode,
                   built.documentCode,
                   built.subtype,
                   d.buyer_id,
                   d.buyer_name,
                   d.buyer_vat,
                   d.reference_invoice_id,
                   d.reference_uuid,
                   built.qrBase64,
                   built.draftSha256,
                   d.validation_json,
                   d.compliance_request_id}));
  const std::int64_t id = c.last_insert_rowid();
  zatca_advance_chain(c, d.tenant_id, d.icv);
  return id;
}

std::optional<store::Row> detail::zatca_pending_unsigned(store::LockedConnection& c, std::int64_t tenant_id) {
  // Left to itself the planner walks the tenant's whole chain in counter order to skip the sort and
  // reads every signed document's XML on the way to its status; every draft would pay for the whole
  // history. The status index finds the few unsigned ones directly.
  return c.query_one(
      "SELECT id, invoice_number FROM zatca_invoices INDEXED BY idx_zatca_invoices_tenant_status "
      "WHERE tenant_id=? AND status='draft_unsigned' ORDER BY icv LIMIT 1",
      Json::array({tenant_id}));
}

std::string detail::zatca_pending_refusal(const store::Row& pending) {
  return "يوجد مستند غير موقع سابق (" + value::text_form(value::member(pending, "invoice_number")) +
         "). وقّعه أو أكمل فحصه قبل إنشاء المستند التالي حتى يبقى PIH صحيحًا.";
}

}  // namespace tavek::einvoice
