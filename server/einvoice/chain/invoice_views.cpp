#include "server/einvoice/chain/invoice_views.h"

#include <string>
#include <string_view>

#include "base/text.h"
#include "base/value.h"

namespace tavek::einvoice {

namespace {

Json or_default(const Json& row, std::string_view name, Json fallback) {
  const Json* v = value::member(row, name);
  return value::is_blank(v) ? std::move(fallback) : *v;
}

// The stored validation: "{}" when empty; whatever breaks the strict reader gives {}.
Json validation(const Json& row) {
  std::string stored = value::text_or_empty(row, "validation_json");
  if (stored.empty()) stored = "{}";
  try {
    if (std::optional<Json> parsed = json::try_parse(stored)) return std::move(*parsed);
  } catch (const std::exception&) {
  }
  return Json::object();
}

}  // namespace

bool detail::zatca_invoice_is_commercial(const Json& row) {
  if (value::is_blank(row)) return false;
  const std::string source = value::text_or_empty(row, "source_kind");
  if (text::starts_with(source, "zatca_")) return false;
  const std::string status = value::text_or_empty(row, "status");
  for (const char* prefix : {"sandbox_", "compliance_", "testprod_"})
    if (text::starts_with(status, prefix)) return false;
  return true;
}

std::vector<store::Row> zatca_commercial_invoice_rows(store::Connection& c, std::int64_t tenant_id,
                                                      std::int64_t limit) {
  std::vector<store::Row> rows =
      c.query("SELECT * FROM zatca_invoices WHERE tenant_id=? ORDER BY id DESC LIMIT ?",
              Json::array({tenant_id, limit}));
  std::erase_if(rows, [](const store::Row& r) { return !detail::zatca_invoice_is_commercial(r); });
  return rows;
}

std::optional<store::Row> zatca_invoice_row(store::Connection& c, std::int64_t tenant_id, std::int64_t id) {
  return c.query_one("SELECT * FROM zatca_invoices WHERE id=? AND tenant_id=?", Json::array({id, tenant_id}));
}

Json zatca_invoice_public(const Json& row, bool include_xml) {
  if (value::is_blank(row)) return nullptr;
  const Json empty = "";
  Json v = Json::object();
  v["id"] = value::member_or_null(row, "id");
  v["icv"] = value::member_or_null(row, "icv");
  v["invoiceNumber"] = value::member_or_null(row, "invoice_number");
  v["uuid"] = value::member_or_null(row, "uuid");
  v["invoiceType"] = value::member_or_null(row, "invoice_type");
  v["documentKind"] = or_default(row, "document_kind", "invoice");
  v["mode"] = or_default(row, "report_mode", "simplified");
  v["documentCode"] = or_default(row, "document_code", "388");
  v["subtypeCode"] = or_default(row, "subtype_code", "0200000");
  v["sourceKind"] = or_default(row, "source_kind", empty);
  v["sourceId"] = or_default(row, "source_id", empty);
  v["issueAt"] = value::member_or_null(row, "issue_at");
  v["currency"] = value::member_or_null(row, "currency");
  v["subtotal"] = value::member_or_null(row, "subtotal");
  v["taxAmount"] = value::member_or_null(row, "tax_amount");
  v["total"] = value::member_or_null(row, "total");
  v["taxRate"] = value::member_or_null(row, "tax_rate");
  v["previousInvoiceHash"] = or_default(row, "previous_invoice_hash", empty);
  v["invoiceHash"] = or_default(row, "invoice_hash", empty);
  v["draftSha256"] = or_default(row, "draft_sha256", empty);
  v["qrBase64"] = or_default(row, "qr_base64", empty);
  const Json* signed_xml = value::member(row, "xml_signed");
  v["hasSignedXml"] =
      signed_xml != nullptr && signed_xml->is_string() && !signed_xml->get_ref<const std::string&>().empty();
  v["status"] = value::member_or_null(row, "status");
  v["buyerId"] = or_default(row, "buyer_id", empty);
  v["buyerName"] = or_default(row, "buyer_name", empty);
  v["buyerVat"] = or_default(row, "buyer_vat", empty);
  v["referenceInvoiceId"] = or_default(row, "reference_invoice_id", nullptr);
  v["referenceUuid"] = or_default(row, "reference_uuid", empty);
  v["validation"] = validation(row);
  v["createdAt"] = value::member_or_null(row, "created_at");
  if (include_xml) {
    v["xmlDraft"] = or_default(row, "xml_draft", empty);
    v["xmlSigned"] = or_default(row, "xml_signed", empty);
  }
  return v;
}

}  // namespace tavek::einvoice
