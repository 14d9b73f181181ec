/*
 * Turns a request into one stored, unsigned electronic invoice, credit note or debit note for a
 * tenant. The checks run first: seller, buyer, kind, amount, rate, source, any pending unsigned
 * document and the cited invoice, with a ValueError for a refusal. Only then are the document's
 * number, uuid and place in the chain obtained, and these same values go into both the XML and the
 * stored record. The caller passes a locked connection, which serves the reads and writes from the
 * tenant's data to the audit entry.
 */
#include "server/einvoice/chain/drafts.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/money.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/einvoice/chain/invoice_chain.h"
#include "server/einvoice/chain/invoice_views.h"
#include "server/einvoice/documents/party_readiness.h"
#include "server/einvoice/documents/ubl_invoice.h"
#include "server/einvoice/number_rules.h"
#include "server/store/audit.h"
#include "server/store/tenant_data.h"

namespace tavek::einvoice {

namespace {

constexpr const char* kDefaultDescription = "خدمات صيانة";
// Shared by the parser and the range test, so an unreadable rate and one outside 0 to 100 are
// refused alike.
constexpr const char* kRateRefusal = "نسبة الضريبة غير صحيحة";

std::string joined_first_four(const Json& errors) {
  std::string out;
  std::size_t n = 0;
  if (errors.is_array()) {
    for (const Json& e : errors) {
      // n counts the errors written and also decides on the separator: the first has none before
      // it, and the loop stops ahead of a fifth.
      if (n == 4) break;
      if (n++) out += "؛ ";
      out += e.is_string() ? e.get<std::string>() : value::text_form(e);
    }
  }
  return out;
}

// A rate that is given must read as a number: a word or "15%" would otherwise bill 0% VAT.
Money readable_rate(const Json& v) {
  // A blank company rate does not get here, since draft_rate puts 15% in its place. A blank in the
  // request that is neither absent nor null does, and yields the default Money.
  if (value::is_blank(v)) return Money();
  if (v.is_boolean() || v.is_array() || v.is_object()) throw ValueError(kRateRefusal);
  const auto m = Money::parse(value::text_form(v));
  if (!m) throw ValueError(kRateRefusal);
  return *m;
}

// The reference id as a whole number; Missing when it cannot be read, Unknown when it is a whole
// number no record can have (beyond 64 bits).
std::int64_t reference_id(const Json& v) {
  static const char* kMissing = "اختر الفاتورة الأصلية للإشعار الدائن/المدين";
  static const char* kUnknown = "الفاتورة الأصلية غير موجودة";
  if (v.is_number_integer()) {
    // An unsigned value above the signed limit would turn negative when read as int64, and so look
    // up a different id.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw ValueError(kUnknown);
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (!std::isfinite(d)) throw ValueError(kMissing);
    // The bounds are 2^63 exactly. The upper one is excluded because int64 ends one below it,
    // while the lower one still fits; past either, the cast would be undefined. A value such as
    // 12.9 has already been cut to 12.
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) throw ValueError(kUnknown);
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const std::string t = text::trim(v.get<std::string>());
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // Catches a lone sign as well as an empty text.
    if (i == t.size()) throw ValueError(kMissing);
    for (std::size_t k = i; k < t.size(); ++k)
      if (t[k] < '0' || t[k] > '9') throw ValueError(kMissing);
    // Only digits with an optional sign come this far, so a failed parse is taken as a number too
    // large, not as a missing choice.
    if (auto n = text::parse_int(t)) return *n;
    throw ValueError(kUnknown);
  }
  throw ValueError(kMissing);
}

// The client the draft is for; refused when the body names none of the document's clients.
const Json& chosen_buyer(const Json& data, const std::string& client_id) {
  // A blank id would match a client stored without one.
  if (!client_id.empty()) {
    const Json& clients = value::member_or_null(data, "clients");
    if (clients.is_array()) {
      // With duplicate ids the first client wins. The returned reference points into data, which
      // must outlive it.
      for (const Json& item : clients) {
        if (item.is_object() && value::member_text(item, "id") == client_id) return item;
      }
    }
  }
  throw ValueError("اختر عميلًا صحيحًا للفاتورة");
}

// "standard" or "simplified": as asked, else as the buyer's type suggests.
std::string draft_mode(const Json& body, const Json& buyer) {
  std::string mode = value::text_or_empty(body, "mode");
  if (mode.empty()) {
    std::string buyer_type = value::text_or_empty(buyer, "buyerType");
    if (buyer_type.empty()) buyer_type = "individual";
    mode = buyer_type == "business" ? "standard" : "simplified";
  }
  mode = text::lower(mode);
  // A mode that is neither word becomes simplified without a refusal, unlike draft_kind, where an
  // unknown kind is an error.
  return mode == "standard" || mode == "simplified" ? mode : "simplified";
}

std::string draft_kind(const Json& body) {
  std::string kind = value::text_or_empty(body, "kind");
  kind = kind.empty() ? "invoice" : text::lower(kind);
  if (kind != "invoice" && kind != "credit" && kind != "debit")
    throw ValueError("نوع المستند الإلكتروني غير صحيح");
  return kind;
}

// The rate given with the draft, else the company's, else 15%.
Money draft_rate(const Json& body, const Json& company) {
  // Absent and null both mean that no rate was given and hand over to the company's; a given 0 is
  // kept as 0.
  const Json* given_rate = value::member(body, "taxRate");
  Money rate;
  if (given_rate == nullptr || given_rate->is_null()) {
    const Json& vat_rate = value::member_or_null(company, "vatRate");
    rate = value::is_blank(vat_rate) ? Money::from_cents(1500) : readable_rate(vat_rate);
  } else {
    rate = readable_rate(*given_rate);
  }
  // The rate is held in hundredths of a percent: 1500 is 15% and 10000 is 100%. The test covers
  // both sources.
  if (rate.cents() < 0 || rate.cents() > 10000) throw ValueError(kRateRefusal);
  return rate;
}

// kind and id go into the record, description into the XML. After draft_source only id may be
// empty.
struct DraftSource {
  std::string description;
  std::string kind;
  std::string id;
};

DraftSource draft_source(const Json& body) {
  DraftSource s;
  // Trimmed before the cut, so leading blanks do not use up the 200 places and a blank description
  // falls to the default.
  s.description = text::cut(text::trim(value::text_or_empty(body, "description")), 200);
  if (s.description.empty()) s.description = kDefaultDescription;
  s.kind = text::cut(value::text_or_empty(body, "sourceKind"), 30);
  if (s.kind.empty()) s.kind = "manual";
  // The test documents of onboarding are told apart by this prefix; a commercial draft may not
  // pass for one.
  if (s.kind.starts_with("zatca_")) throw ValueError("مصدر المستند محجوز لمستندات اختبار ZATCA");
  s.id = text::cut(value::text_or_empty(body, "sourceId"), 80);
  return s;
}

// The invoice a credit or debit note corrects; none for an invoice.
struct CitedInvoice {
  // Stays null for an invoice and is handed to the record that way.
  Json id = nullptr;
  std::string uuid;
  std::optional<Json> reference;  // as the XML cites it
};

CitedInvoice cited_invoice(store::Connection& c, std::int64_t tenant_id, const std::string& kind,
                           const Json& body, const std::string& client_id) {
  CitedInvoice cited;
  if (kind == "invoice") return cited;
  const std::int64_t ref_id = reference_id(value::member_or_null(body, "referenceInvoiceId"));
  // The tenant is part of the condition, so another tenant's invoice id is answered just like one
  // that does not exist.
  const auto ref =
      c.query_one("SELECT id, invoice_number, uuid, buyer_id FROM zatca_invoices WHERE id=? AND tenant_id=?",
                  Json::array({ref_id, tenant_id}));
  if (!ref) throw ValueError("الفاتورة الأصلية غير موجودة");
  if (value::text_or_empty(*ref, "buyer_id") != client_id)
    throw ValueError("المشتري يجب أن يطابق الفاتورة الأصلية");
  cited.reference = Json{{"invoiceNumber", value::member_or_null(*ref, "invoice_number")},
                         {"uuid", value::member_or_null(*ref, "uuid")}};
  cited.id = ref_id;
  cited.uuid = value::text_or_empty(*ref, "uuid");
  return cited;
}

std::string draft_validation(const Json& seller, const Json& buyer_check) {
  Json validation = Json::object();
  validation["xmlWellFormed"] = true;
  // Only sellerReady and buyerReady come from the checks; the rest is the same for every unsigned
  // draft.
  validation["sellerReady"] = value::member_or_null(seller, "ok");
  validation["buyerReady"] = value::member_or_null(buyer_check, "ok");
  validation["totalsMatch"] = true;
  validation["ublFoundation"] = true;
  validation["securityComplete"] = false;
  validation["qrTagsPresent"] = Json::array({1, 2, 3, 4, 5});
  validation["qrTagsMissing"] = Json::array({6, 7, 8, 9});
  validation["note"] = "مسودة UBL 2.1 محلية غير موقعة؛ لا ترسل إلى ZATCA قبل مرحلة CSID والتوقيع.";
  return value::text_form(validation);
}

}  // namespace

Json zatca_create_draft(store::LockedConnection& c, std::int64_t tenant_id, const Json& payload) {
  // A payload that is not an object counts as an empty one, which chosen_buyer refuses at the
  // latest for want of a client.
  const Json body = payload.is_object() ? payload : Json::object();
  const store::TenantDocument doc = store::load_normalized_data(c, tenant_id);
  const Json& company_member = value::member_or_null(doc.data, "company");
  const Json company = company_member.is_object() ? company_member : Json::object();

  const Json seller = detail::zatca_company_readiness(company);
  if (seller.value("ok", false) != true)
    throw ValueError("أكمل إعدادات فاتورة أولًا: " +
                     joined_first_four(value::member_or_null(seller, "errors")));
  const std::string client_id = value::text_or_empty(body, "clientId");
  const Json& buyer = chosen_buyer(doc.data, client_id);
  // The mode comes first because the buyer's readiness is judged against it.
  const std::string mode = draft_mode(body, buyer);
  const Json buyer_check = detail::zatca_buyer_readiness(buyer, Json(mode));
  if (buyer_check.value("ok", false) != true)
    throw ValueError("أكمل بيانات المشتري: " +
                     joined_first_four(value::member_or_null(buyer_check, "errors")));

  const std::string kind = draft_kind(body);
  const Money base = zatca_money(value::member_or_null(body, "baseAmount"));
  if (base.cents() <= 0) throw ValueError("قيمة الفاتورة قبل الضريبة يجب أن تكون أكبر من صفر");
  const Money rate = draft_rate(body, company);
  const DraftSource source = draft_source(body);
  // One unsigned document at a time: while one is pending, no new identity is requested.
  if (const auto pending = detail::zatca_pending_unsigned(c, tenant_id))
    throw ValueError(detail::zatca_pending_refusal(*pending));
  const CitedInvoice cited = cited_invoice(c, tenant_id, kind, body, client_id);

  const char* prefix = kind == "credit" ? "CN" : kind == "debit" ? "DN" : "INV";
  const NewDocumentIdentity identity = zatca_new_document_identity(c, tenant_id, prefix);
  // Read once, so that the XML and the record carry the same moment.
  const std::string issue_at = server::now_iso_offset();

  UblInvoiceInput in;
  in.company = company;
  in.buyer = buyer;
  in.invoice_number = identity.invoice_number;
  in.invoice_uuid = identity.uuid;
  in.icv = identity.slot.next_icv;
  in.previous_hash = identity.slot.previous_invoice_hash;
  in.issue_at = issue_at;
  in.mode = mode;
  in.kind = kind;
  in.description = source.description;
  in.base_amount = base.text();
  in.tax_rate = rate.text();
  in.reference = cited.reference;
  const UnsignedUblInvoice built = zatca_build_unsigned_xml(in);

  // Repeats what the XML was built from; a different icv, uuid or previous hash here would make
  // the record disagree with its own XML.
  UnsignedDocument d;
  d.tenant_id = tenant_id;
  d.icv = identity.slot.next_icv;
  d.invoice_number = identity.invoice_number;
  d.uuid = identity.uuid;
  d.mode = mode;
  d.kind = kind;
  d.source_kind = source.kind;
  d.source_id = source.id;
  d.issue_at = issue_at;
  d.previous_invoice_hash = identity.slot.previous_invoice_hash;
  d.buyer_id = client_id;
  d.buyer_name = value::text_or_empty(buyer, "name");
  d.buyer_vat = zatca_digits(value::member_or_null(buyer, "buyerVat"));
  d.reference_invoice_id = cited.id;
  d.reference_uuid = cited.uuid;
  d.validation_json = draft_validation(seller, buyer_check);
  const std::int64_t record_id = detail::zatca_insert_unsigned(c, d, built);
  store::audit(
      c, tenant_id, "tenant", "zatca_draft",
      "تم إنشاء مسودة UBL غير موقعة " + d.invoice_number + " — ICV " + std::to_string(d.icv) + " — " + mode);
  // The answer is built from the row as stored, not from the values above.
  const auto row = c.query_one("SELECT * FROM zatca_invoices WHERE id=?", Json::array({record_id}));
  return zatca_invoice_public(*row, true);
}

}  // namespace tavek::einvoice
