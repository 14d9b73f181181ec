/*
 * Makes, finds and rebuilds the test documents of a compliance run. Creation goes from seller and
 * buyer through readiness, credential and base invoice to a new identity on the chain, then builds
 * the XML and inserts the row; a rebuild uses the same building helpers but updates an existing
 * row and keeps its identity. The rows are tied together by source kind, compliance request id,
 * mode and kind. A credit or debit fixture needs an invoice fixture of the same mode and request
 * to exist first.
 */
#include "server/einvoice/onboarding/compliance_fixtures.h"

#include <string>

#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/einvoice/chain/invoice_chain.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/documents/party_readiness.h"
#include "server/einvoice/documents/ubl_invoice.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/record_fields.h"
#include "server/release.h"
#include "server/store/audit.h"
#include "server/store/schema.h"
#include "server/store/tenant_data.h"

namespace tavek::einvoice {

namespace {

constexpr const char* kDescription = "Tavek Pro ZATCA Sandbox Compliance Test";

// A missing or malformed company record yields an empty object, so creation reports it through the
// seller's readiness errors and not as a parsing failure.
Json tenant_company(store::Connection& c, std::int64_t tenant_id) {
  const store::TenantDocument doc = store::load_normalized_data(c, tenant_id);
  const Json* company = value::member(doc.data, "company");
  return company && company->is_object() ? *company : Json::object();
}

// Shared by creation and rebuild so that both give the same description, base amount and rate.
// What varies is passed in: the parties, the identity, the issue time, the pair and, for a note,
// the invoice it refers to.
UnsignedUblInvoice build(const Json& seller, const Json& buyer, const std::string& number,
                         const std::string& uuid, std::int64_t icv, const std::string& pih,
                         const std::string& issue_at, const std::string& mode, const std::string& kind,
                         const std::optional<Json>& reference) {
  UblInvoiceInput in;
  in.company = seller;
  in.buyer = buyer;
  in.invoice_number = number;
  in.invoice_uuid = uuid;
  in.icv = icv;
  in.previous_hash = pih;
  in.issue_at = issue_at;
  in.mode = mode;
  in.kind = kind;
  in.description = kDescription;
  in.base_amount = 100;
  in.tax_rate = 15;
  in.reference = reference;
  return zatca_build_unsigned_xml(in);
}

// The ready flags are constants, not results measured here; creation writes them after both
// readiness checks have passed. securityComplete is false because the record describes a draft
// that is not signed yet.
Json validation_record(const std::string& rid) {
  Json v = Json::object();
  v["xmlWellFormed"] = true;
  v["sellerReady"] = true;
  v["buyerReady"] = true;
  v["complianceFixture"] = true;
  v["complianceRequestId"] = rid;
  v["build"] = server::BUILD_ID;
  v["securityComplete"] = false;
  return v;
}

}  // namespace

// The consumer keeps buyerVat as an empty string instead of leaving it out, because creation reads
// id, name and buyerVat with at(), which fails on an absent member.
Json detail::zatca_compliance_fixture_buyer(const std::string& mode) {
  Json b = Json::object();
  if (mode == "standard") {
    b["id"] = "ZATCA-COMPLIANCE-B2B";
    b["name"] = "Tavek Sandbox Buyer";
    b["buyerType"] = "business";
    b["buyerVat"] = "310122393500003";
    b["buyerStreet"] = "Olaya Street";
    b["buyerBuilding"] = "5678";
    b["buyerAdditionalNumber"] = "4321";
    b["buyerDistrict"] = "Olaya";
    b["buyerPostal"] = "12345";
    b["buyerRegion"] = "Riyadh";
    b["buyerCity"] = "Riyadh";
    b["buyerCountry"] = "SA";
  } else {
    b["id"] = "ZATCA-COMPLIANCE-B2C";
    b["name"] = "Sandbox Consumer";
    b["buyerType"] = "individual";
    b["buyerVat"] = "";
    b["buyerStreet"] = "";
    b["buyerBuilding"] = "";
    b["buyerDistrict"] = "";
    b["buyerPostal"] = "";
    b["buyerCity"] = "Riyadh";
    b["buyerCountry"] = "SA";
  }
  return b;
}

Json detail::zatca_compliance_fixture_seller(const Json& company) {
  // Works on a copy, so the overrides below stay out of the company record that was passed in.
  Json s = company.is_object() ? company : Json::object();
  const Json* vat = value::member(s, "vatNumber");
  // The VAT number remains the tenant's own. Without one it becomes an empty text, left for the
  // readiness check to judge.
  s["vatNumber"] = vat ? zatca_digits(*vat) : std::string();
  // Always the sandbox values, not defaults: real documents keep the institution's own.
  s["commercialRegistration"] = kFixtureSellerRegistration;
  s["zatcaSellerIdScheme"] = "OTH";
  s["zatcaStreet"] = "Olaya Street";
  s["zatcaBuilding"] = "1234";
  s["zatcaAdditionalNumber"] = "4321";
  s["zatcaDistrict"] = "Olaya";
  s["zatcaPostal"] = "12345";
  s["zatcaRegion"] = "Riyadh";
  s["zatcaCity"] = "Riyadh";
  s["zatcaCountry"] = "SA";
  return s;
}

std::int64_t zatca_create_compliance_fixture(store::LockedConnection& c, std::int64_t tenant_id,
                                             const std::string& mode, const std::string& kind) {
  // The readiness check sees the sandbox form of the seller, so gaps in the tenant's real address
  // do not stop a test document, while members that are not overridden still count.
  const Json seller = detail::zatca_compliance_fixture_seller(tenant_company(c, tenant_id));
  const Json seller_check = detail::zatca_company_readiness(seller);
  if (!detail::readiness_ok(seller_check))
    throw ValueError("أكمل بيانات البائع قبل فحص Compliance: " +
                     detail::readiness_errors_text(seller_check, 5));
  const Json buyer = detail::zatca_compliance_fixture_buyer(mode);
  const Json buyer_check = detail::zatca_buyer_readiness(buyer, Json(mode));
  if (!detail::readiness_ok(buyer_check))
    throw ValueError("تعذر تجهيز مشتري الاختبار: " + detail::readiness_errors_text(buyer_check, 4));

  const store::Row profile = zatca_profile_row(c, tenant_id);
  // The request id is needed as well as the token and secret, because it is stamped on the row and
  // used to find the base invoice and count the passes.
  const std::string rid = value::text_or_empty(profile, "compliance_request_id");
  if (rid.empty() || opened_column(profile, "compliance_token").empty() ||
      opened_column(profile, "compliance_secret").empty())
    throw ValueError("Compliance CSID غير جاهز");

  // These stay empty for an invoice. For a note they are filled from the newest invoice fixture of
  // the same mode and request.
  std::optional<Json> reference;
  Json reference_id = nullptr;
  std::string reference_uuid;
  if (kind == "credit" || kind == "debit") {
    // The test documents are found through the source index: walking the tenant's records newest
    // first would pass every commercial document issued after them.
    const auto base = c.query_one(
        "SELECT * FROM zatca_invoices INDEXED BY idx_zatca_invoices_source WHERE tenant_id=? AND "
        "report_mode=? AND document_kind='invoice' AND "
        "source_kind='zatca_compliance_fixture' AND compliance_request_id=? ORDER BY id DESC LIMIT 1",
        Json::array({tenant_id, mode, rid}));
    if (!base) throw ValueError("يجب اجتياز فاتورة الاختبار الأساسية من نفس النوع قبل الإشعار الدائن/المدين");
    reference = Json{{"invoiceNumber", base->at("invoice_number")}, {"uuid", base->at("uuid")}};
    // The row id is stored next to the number and UUID used in the XML, so that a later rebuild
    // can look up the same base invoice.
    reference_id = base->at("id");
    reference_uuid = value::text_or_empty(*base, "uuid");
  }

  // The prefix shows the pair: a standard credit note gets "CST-CN", a simplified invoice
  // "CSI-INV". A mode other than "standard" takes "CSI".
  const char* kind_code = kind == "credit" ? "CN" : kind == "debit" ? "DN" : "INV";
  // Requested after the checks above, so a refused fixture does not reach the numbering. Counter
  // value, previous hash, UUID and number come from this one identity and have to be used
  // together.
  const NewDocumentIdentity identity = zatca_new_document_identity(
      c, tenant_id, std::string(mode == "standard" ? "CST" : "CSI") + "-" + kind_code);
  const std::int64_t icv = identity.slot.next_icv;
  // This reference and the two below point into identity, which therefore has to outlive their
  // use.
  const std::string& pih = identity.slot.previous_invoice_hash;
  const std::string& uuid = identity.uuid;
  const std::string& number = identity.invoice_number;
  // Taken once, because the XML and the row must carry the same issue time.
  const std::string issue_at = server::now_iso_offset();
  const UnsignedUblInvoice built =
      build(seller, buyer, number, uuid, icv, pih, issue_at, mode, kind, reference);

  // Repeats on the row the values that were just built into the XML; a change to one side has to
  // be made on the other.
  UnsignedDocument d;
  d.tenant_id = tenant_id;
  d.icv = icv;
  d.invoice_number = number;
  d.uuid = uuid;
  d.mode = mode;
  d.kind = kind;
  // Source kind and request id are what the lookups in this code search by. A fixture stored
  // without them would be neither resumed nor accepted as the base of a note.
  d.source_kind = detail::kComplianceFixtureSource;
  d.source_id = rid;
  d.issue_at = issue_at;
  d.previous_invoice_hash = pih;
  d.buyer_id = buyer.at("id");
  d.buyer_name = buyer.at("name");
  d.buyer_vat = zatca_digits(buyer.at("buyerVat"));
  d.reference_invoice_id = reference_id;
  d.reference_uuid = reference_uuid;
  d.validation_json = json::spaced(validation_record(rid));
  d.compliance_request_id = rid;
  const std::int64_t id = detail::zatca_insert_unsigned(c, d, built);
  store::audit(c, tenant_id, "tenant", "zatca_compliance_fixture",
               "إنشاء مستند اختبار Compliance " + mode + "/" + kind + " — " + number);
  return id;
}

// The status list covers a fixture from its first draft to a failed check. compliance_pass is left
// out, so a passed document is not submitted again, and so is sandbox_legacy_draft_preserved,
// which takes a row out of the run.
std::optional<store::Row> detail::zatca_find_resumable_compliance_fixture(store::Connection& c,
                                                                          std::int64_t tenant_id,
                                                                          const std::string& rid,
                                                                          const std::string& mode,
                                                                          const std::string& kind) {
  // Through the source index, as the test documents always are (see zatca_create_compliance_fixture).
  return c.query_one(
      "SELECT * FROM zatca_invoices INDEXED BY idx_zatca_invoices_source WHERE tenant_id=? AND "
      "source_kind='zatca_compliance_fixture' AND "
      "COALESCE(compliance_request_id,'')=? AND report_mode=? AND document_kind=? AND status IN "
      "('draft_unsigned','compliance_prepare_failed','hashed_sandbox','signed_sandbox',"
      "'compliance_submit_failed','compliance_failed') ORDER BY id DESC LIMIT 1",
      Json::array({tenant_id, rid, mode, kind}));
}

store::Row detail::zatca_refresh_failed_compliance_fixture(store::LockedConnection& c, std::int64_t tenant_id,
                                                           const store::Row& row) {
  // A row that is not an object is read as an empty one, so the defaults below apply and the id
  // becomes 0.
  const Json work = row.is_object() ? row : Json::object();
  // Mode and kind are narrowed to the known values before use: an unknown mode is built as
  // simplified and an unknown kind as an invoice.
  const std::string mode =
      value::text_or_empty(work, "report_mode") == "standard" ? "standard" : "simplified";
  std::string kind = value::text_or_empty(work, "document_kind");
  if (kind != "invoice" && kind != "credit" && kind != "debit") kind = "invoice";
  const std::string rid = value::text_or_empty(work, "compliance_request_id");

  const Json seller = zatca_compliance_fixture_seller(tenant_company(c, tenant_id));
  const Json buyer = zatca_compliance_fixture_buyer(mode);

  // For a note, the base recorded at creation is tried first, so the rebuilt note goes on citing
  // the same invoice. When that id is blank, not a whole number or finds no row, the newest
  // invoice fixture of the mode and request is used.
  std::optional<Json> reference;
  if (kind != "invoice") {
    std::optional<store::Row> base;
    const Json* ref_id = value::member(work, "reference_invoice_id");
    if (value::is_set(ref_id)) {
      if (const auto id = value::whole_number(ref_id))
        base = c.query_one("SELECT invoice_number,uuid FROM zatca_invoices WHERE id=? AND tenant_id=?",
                           Json::array({*id, tenant_id}));
    }
    if (!base) {
      // Through the source index, as the test documents always are.
      base = c.query_one(
          "SELECT invoice_number,uuid FROM zatca_invoices INDEXED BY idx_zatca_invoices_source WHERE "
          "tenant_id=? AND report_mode=? AND "
          "document_kind='invoice' AND source_kind='zatca_compliance_fixture' AND "
          "COALESCE(compliance_request_id,'')=? ORDER BY id DESC LIMIT 1",
          Json::array({tenant_id, mode, rid}));
    }
    if (base) reference = Json{{"invoiceNumber", base->at("invoice_number")}, {"uuid", base->at("uuid")}};
  }

  const std::string issue_at = server::now_iso_offset();
  // The stored counter value is kept, 7 staying 7. A blank, unreadable or zero one becomes 1, and
  // an empty previous hash becomes the initial one, as for the first document of a chain.
  const Json* icv_v = value::member(work, "icv");
  std::int64_t icv = value::is_blank(icv_v) ? 0 : value::whole_number(icv_v).value_or(0);
  if (icv == 0) icv = 1;
  std::string pih = value::text_or_empty(work, "previous_invoice_hash");
  if (pih.empty()) pih = store::ZATCA_INITIAL_PIH;
  const std::string number = value::text_or_empty(work, "invoice_number");
  const UnsignedUblInvoice built = build(seller, buyer, number, value::text_or_empty(work, "uuid"), icv, pih,
                                         issue_at, mode, kind, reference);

  // Starts from a fresh record, so findings stored by the rejected attempt are not carried over;
  // the added member tells a rebuilt draft from a first one.
  Json validation = validation_record(rid);
  validation["rebuiltAfterValidationFailure"] = true;
  validation["qrPhase1Chars"] = text::length(built.qrBase64);
  const Json* id_v = value::member(work, "id");
  const std::int64_t id = id_v ? value::whole_number(id_v).value_or(0) : 0;
  // Hash, signed XML and answer are cleared together with the status change, because they belong
  // to the rejected draft. Should the request id change later,
  // zatca_preserve_legacy_unsigned_before_compliance would refuse a draft that still carried one
  // of them.
  c.execute(
      "UPDATE zatca_invoices SET issue_at=?,subtotal=?,tax_amount=?,total=?,tax_rate=?,invoice_hash='',"
      "xml_draft=?,xml_signed='',qr_base64=?,draft_sha256=?,validation_json=?,status='draft_unsigned',"
      "zatca_response='' WHERE id=? AND tenant_id=?",
      Json::array({issue_at, built.base, built.tax, built.total, built.rate, built.xml, built.qrBase64,
                   built.draftSha256, json::spaced(validation), id, tenant_id}));
  store::audit(c, tenant_id, "tenant", "zatca_compliance_fixture_rebuild",
               "إعادة بناء مستند Compliance " + number + " وفق RC2.9.6 بعد رفض تحقق سابق");
  // Read back so that the caller gets the row as stored; an empty object means that the id and
  // tenant matched nothing.
  return c.query_one("SELECT * FROM zatca_invoices WHERE id=? AND tenant_id=?", Json::array({id, tenant_id}))
      .value_or(Json::object());
}

}  // namespace tavek::einvoice
