/*
 * Builds the unsigned UBL XML of a one-line invoice, credit note or debit note, together with its
 * five-tag QR and the SHA-256 of the draft. The issue time and the amounts are worked out first,
 * since the QR and the XML must both carry the same texts. The head, the two parties, the delivery
 * and payment parts, the totals and the line are then appended to one root element in document
 * order, and the tree is serialized once at the end. Bad dates and a tax beyond the money limit
 * are refused by ValueError before the tree is started.
 */
#include "server/einvoice/documents/ubl_invoice.h"

#include <cstdio>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/money.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/documents/qr.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/record_fields.h"

namespace tavek::einvoice {

namespace {

// Both parts stay in the offset the caller wrote; the offset itself is not kept.
struct IssueTime {
  std::string date;  // YYYY-MM-DD
  std::string time;  // HH:MM:SS
};

[[noreturn]] void bad_isoformat(const std::string& text) {
  throw ValueError("Invalid isoformat string: '" + text + "'");
}

// Reads n ASCII digits at s[i]; no value when they are not all there.
std::optional<int> digits_at(std::string_view s, std::size_t i, std::size_t n) {
  // Checking the length first lets callers probe any position, even past the end, without reading
  // outside the text.
  if (i + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

// Pads to two digits, so 7 becomes "07". The buffer holds three characters and the terminator; the
// values passed here are at most 59.
std::string two(int v) {
  char buf[4];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// YYYY-MM-DD, optionally "T" or a blank and HH, HH:MM or HH:MM:SS with a fraction of 1 to 9 digits,
// then optionally an offset of +HH:MM or +HHMM (or -). The date and time are taken as written, in
// their own offset; the fraction is dropped, not rounded.
std::optional<IssueTime> parse_issue_time(std::string_view s) {
  // The separators are not looked at until all three numbers are known to be there: a day read at
  // index 8 proves that at least ten characters exist, which makes s[4] and s[7] valid.
  const auto year = digits_at(s, 0, 4);
  const auto month = digits_at(s, 5, 2);
  const auto day = digits_at(s, 8, 2);
  if (!year || !month || !day || s[4] != '-' || s[7] != '-') return std::nullopt;
  // The month is checked before the day because days_in_month needs a real month. For example,
  // 2023-02-29 is refused and 2024-02-29 passes.
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > server::days_in_month(*year, *month))
    return std::nullopt;
  // A bare date means midnight, so "2024-03-05" gives 00:00:00.
  IssueTime out{std::string(s.substr(0, 10)), "00:00:00"};
  std::size_t i = 10;
  if (i == s.size()) return out;
  if (s[i] != 'T' && s[i] != ' ') return std::nullopt;
  ++i;
  int hms[3] = {0, 0, 0};
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      // Minutes and seconds are optional, but each needs its colon. "T14" gives 14:00:00 and
      // "T14:07" gives 14:07:00, while "T1407" stops after the hour and is refused below because
      // "07" is not an offset.
      if (i == s.size() || s[i] != ':') break;
      ++i;
    }
    const auto v = digits_at(s, i, 2);
    if (!v) return std::nullopt;
    hms[part] = *v;
    i += 2;
    // A fraction is accepted only after the seconds and is only counted, so "14:07:09.9" still
    // gives 14:07:09. A dot with no digit, or with more than nine, is refused.
    if (part == 2 && i < s.size() && s[i] == '.') {
      std::size_t n = 0;
      for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++n;
      if (n < 1 || n > 9) return std::nullopt;
    }
  }
  // Runs after the loop, so parts left out count as their zero. 24:00 and a leap second of 60 are
  // both refused.
  if (hms[0] > 23 || hms[1] > 59 || hms[2] > 59) return std::nullopt;
  // Whatever is left must be an offset that uses up the rest of the text. It is checked but not
  // applied: "2024-03-05T23:30:00+03:00" keeps its date and 23:30:00.
  if (i < s.size()) {
    if (s[i] != '+' && s[i] != '-') return std::nullopt;
    const auto oh = digits_at(s, i + 1, 2);
    std::size_t at = i + 3;
    // Skipping the colon if it is there lets +03:00 and +0300 share the minute check; the test for
    // the end of the text then refuses trailing characters.
    if (at < s.size() && s[at] == ':') ++at;
    const auto om = digits_at(s, at, 2);
    if (!oh || !om || *oh > 23 || *om > 59 || at + 2 != s.size()) return std::nullopt;
  }
  out.time = two(hms[0]) + ":" + two(hms[1]) + ":" + two(hms[2]);
  return out;
}

// Gives the current local time for a blank text and the parsed time otherwise. Only the blank test
// trims, so a date with blanks around it is refused by the parser.
IssueTime issue_time(const std::string& issue_at) {
  if (text::trim(issue_at).empty()) {
    const std::string now = server::now_iso();  // YYYY-MM-DDTHH:MM:SS, local
    // One reading of the clock supplies both parts: "2024-03-05T14:07:09" splits into its first
    // ten characters and the eight from index 11, past the "T".
    return {now.substr(0, 10), now.substr(11, 8)};
  }
  std::string replaced;
  replaced.reserve(issue_at.size() + 8);
  for (char ch : issue_at) {
    // The parser knows numeric offsets only, so "Z" is spelled out first. A "Z" in the wrong place
    // is expanded too and then fails the parse.
    if (ch == 'Z')
      replaced += "+00:00";
    else
      replaced += ch;
  }
  const std::optional<IssueTime> t = parse_issue_time(replaced);
  // The message quotes the text after the replacement, so "2024Z" is reported as "2024+00:00".
  if (!t) bad_isoformat(replaced);
  return *t;
}

}  // namespace

std::span<const XmlNamespace> ubl_namespaces() {
  // Static storage keeps the returned span valid after the call. The empty prefix stands for the
  // default namespace.
  static constexpr XmlNamespace kNamespaces[] = {
      {"", ZATCA_UBL_NS}, {"cac", ZATCA_CAC_NS}, {"cbc", ZATCA_CBC_NS}};
  return kNamespaces;
}

Json UnsignedUblInvoice::to_json() const {
  Json j = Json::object();
  j["xml"] = xml;
  j["draftSha256"] = draftSha256;
  j["qrBase64"] = qrBase64;
  j["base"] = base;
  j["tax"] = tax;
  j["total"] = total;
  j["rate"] = rate;
  j["subtype"] = subtype;
  j["documentCode"] = documentCode;
  return j;
}

// Appends one Party for either side. The seller always gets an identification and an address; the
// buyer never gets the identification, and gets an address only in standard mode. The tax scheme
// depends on there being a VAT number, and the registration name is written even when empty.
XmlElement& detail::zatca_party(XmlElement& parent, const Json& record, bool seller,
                                const std::string& mode) {
  const std::string_view cac = ZATCA_CAC_NS;
  const std::string_view cbc = ZATCA_CBC_NS;
  XmlElement& party = zatca_add(parent, cac, "Party");
  if (seller) {
    std::string scheme = field_upper(record, "zatcaSellerIdScheme", "CRN");
    // The default is applied again because the stored field can be present but empty. Only a CRN
    // is passed through zatca_digits; an identifier of another scheme keeps its text.
    if (scheme.empty()) scheme = "CRN";
    std::string id = field_text(record, "commercialRegistration");
    if (scheme == "CRN") id = zatca_digits(id);
    XmlElement& ident = zatca_add(party, cac, "PartyIdentification");
    zatca_add(ident, cbc, "ID", id, {{"schemeID", scheme}});
  }
  if (seller || mode == "standard") {
    XmlElement& address = zatca_add(party, cac, "PostalAddress");
    // Leaves out an address element with no value instead of writing it empty. UBL fixes the order
    // of these children, so a new one must be added at its place in the sequence, before Country.
    const auto optional = [&](const char* tag, std::string value) {
      if (!value.empty()) zatca_add(address, cbc, tag, value);
    };
    if (seller) {
      optional("StreetName", field_text(record, "zatcaStreet"));
      optional("BuildingNumber", field_digits(record, "zatcaBuilding"));
      optional("PlotIdentification", field_digits(record, "zatcaAdditionalNumber"));
      optional("CitySubdivisionName", field_text(record, "zatcaDistrict"));
      optional("CityName", first_present_text(record, "zatcaCity", "city"));
      optional("PostalZone", field_digits(record, "zatcaPostal"));
      optional("CountrySubentity", field_text(record, "zatcaRegion"));
    } else {
      optional("StreetName", first_present_text(record, "buyerStreet", "address"));
      optional("BuildingNumber", field_digits(record, "buyerBuilding"));
      optional("PlotIdentification", field_digits(record, "buyerAdditionalNumber"));
      optional("CitySubdivisionName", first_present_text(record, "buyerDistrict", "district"));
      optional("CityName", first_present_text(record, "buyerCity", "city"));
      optional("PostalZone", field_digits(record, "buyerPostal"));
      optional("CountrySubentity", field_text(record, "buyerRegion"));
    }
    std::string country = field_upper(record, seller ? "zatcaCountry" : "buyerCountry", "SA");
    if (country.empty()) country = "SA";
    zatca_add(zatca_add(address, cac, "Country"), cbc, "IdentificationCode", country);
  }
  std::string vat = field_digits(record, seller ? "vatNumber" : "buyerVat");
  // Without a VAT number the whole PartyTaxScheme is left out, not just its CompanyID.
  if (!vat.empty()) {
    XmlElement& scheme = zatca_add(party, cac, "PartyTaxScheme");
    zatca_add(scheme, cbc, "CompanyID", vat);
    zatca_add(zatca_add(scheme, cac, "TaxScheme"), cbc, "ID", "VAT");
  }
  zatca_add(zatca_add(party, cac, "PartyLegalEntity"), cbc, "RegistrationName", field_text(record, "name"));
  return party;
}

namespace {

// The document's figures and their texts, each written once.
struct Amounts {
  Money base;
  Money rate;
  Money tax;
  Money total;
  std::string base_text;
  std::string tax_text;
  std::string total_text;
  std::string rate_text;
};

// Converts the inputs to Money once and derives the rest from those values. A base of 100 at a
// rate of 15 gives a tax of 15 and a total of 115.
Amounts amounts_of(const UblInvoiceInput& in) {
  Amounts a;
  a.base = zatca_money(in.base_amount);
  a.rate = zatca_money(in.tax_rate);
  const std::optional<Money> tax_value = percent_of(a.base, a.rate);
  // percent_of gives no value when the tax does not fit, and the document is refused here instead
  // of being written with a wrong figure.
  if (!tax_value) throw ValueError("مبلغ ضريبة القيمة المضافة يتجاوز الحد المسموح للمبالغ");
  a.tax = *tax_value;
  // Adding the tax already fixed as Money keeps total = base + tax exact in the printed figures.
  a.total = a.base + a.tax;
  a.base_text = a.base.text();
  a.tax_text = a.tax.text();
  a.total_text = a.total.text();
  a.rate_text = a.rate.text();
  return a;
}

// From the profile to the signature: the document's identity, the corrected invoice, the counter
// value, the cited hash and the QR.
void add_head(XmlElement& root, const UblInvoiceInput& in, const UnsignedUblInvoice& r,
              const IssueTime& when) {
  const std::string_view cac = ZATCA_CAC_NS;
  const std::string_view cbc = ZATCA_CBC_NS;
  zatca_add(root, cbc, "ProfileID", ZATCA_XML_PROFILE);
  zatca_add(root, cbc, "ID", in.invoice_number);
  zatca_add(root, cbc, "UUID", in.invoice_uuid);
  zatca_add(root, cbc, "IssueDate", when.date);
  zatca_add(root, cbc, "IssueTime", when.time);
  zatca_add(root, cbc, "InvoiceTypeCode", r.documentCode, {{"name", r.subtype}});
  zatca_add(root, cbc, "DocumentCurrencyCode", "SAR");
  zatca_add(root, cbc, "TaxCurrencyCode", "SAR");
  // The reference is written for whichever kind of document carries one; the kind is not tested
  // here.
  if (in.reference && value::is_set(*in.reference)) {
    XmlElement& billing = zatca_add(root, cac, "BillingReference");
    zatca_add(zatca_add(billing, cac, "InvoiceDocumentReference"), cbc, "ID",
              detail::field_text(*in.reference, "invoiceNumber"));
  }
  // The counter, the previous hash and the QR all use the same element name, and only their ID
  // tells them apart: ICV, PIH and QR.
  XmlElement& icv = zatca_add(root, cac, "AdditionalDocumentReference");
  zatca_add(icv, cbc, "ID", "ICV");
  zatca_add(icv, cbc, "UUID", std::to_string(in.icv));
  XmlElement& pih = zatca_add(root, cac, "AdditionalDocumentReference");
  zatca_add(pih, cbc, "ID", "PIH");
  zatca_add(zatca_add(pih, cac, "Attachment"), cbc, "EmbeddedDocumentBinaryObject", in.previous_hash,
            {{"mimeCode", "text/plain"}});
  // This holds the five-tag QR of the draft. For a simplified document, signing later puts the
  // nine-tag QR in its place.
  XmlElement& qr = zatca_add(root, cac, "AdditionalDocumentReference");
  zatca_add(qr, cbc, "ID", "QR");
  zatca_add(zatca_add(qr, cac, "Attachment"), cbc, "EmbeddedDocumentBinaryObject", r.qrBase64,
            {{"mimeCode", "text/plain"}});
  // The signature identifiers, like the namespaces, are written as adjacent literals.
  XmlElement& signature = zatca_add(root, cac, "Signature");
  zatca_add(signature, cbc, "ID",
            "urn:oasis:names:specifi"
            "cation:ubl:signature:Invoice");
  zatca_add(signature, cbc, "SignatureMethod",
            "urn:oasis:names:specifi"
            "cation:ubl:dsig:enveloped:xades");
}

// The two tax totals (the second with its subtotal) and the monetary totals.
void add_totals(XmlElement& root, const Amounts& a) {
  const std::string_view cac = ZATCA_CAC_NS;
  const std::string_view cbc = ZATCA_CBC_NS;
  // The first TaxTotal carries the amount alone and the second repeats it with the breakdown; both
  // print the same tax_text, so they cannot differ.
  zatca_add(zatca_add(root, cac, "TaxTotal"), cbc, "TaxAmount", a.tax_text, {{"currencyID", "SAR"}});
  XmlElement& tax_total = zatca_add(root, cac, "TaxTotal");
  zatca_add(tax_total, cbc, "TaxAmount", a.tax_text, {{"currencyID", "SAR"}});
  XmlElement& subtotal = zatca_add(tax_total, cac, "TaxSubtotal");
  zatca_add(subtotal, cbc, "TaxableAmount", a.base_text, {{"currencyID", "SAR"}});
  zatca_add(subtotal, cbc, "TaxAmount", a.tax_text, {{"currencyID", "SAR"}});
  XmlElement& category = zatca_add(subtotal, cac, "TaxCategory");
  zatca_add(category, cbc, "ID", "S", {{"schemeID", "UN/ECE 5305"}, {"schemeAgencyID", "6"}});
  zatca_add(category, cbc, "Percent", a.rate_text);
  zatca_add(zatca_add(category, cac, "TaxScheme"), cbc, "ID", "VAT",
            {{"schemeID", "UN/ECE 5153"}, {"schemeAgencyID", "6"}});
  XmlElement& totals = zatca_add(root, cac, "LegalMonetaryTotal");
  zatca_add(totals, cbc, "LineExtensionAmount", a.base_text, {{"currencyID", "SAR"}});
  zatca_add(totals, cbc, "TaxExclusiveAmount", a.base_text, {{"currencyID", "SAR"}});
  zatca_add(totals, cbc, "TaxInclusiveAmount", a.total_text, {{"currencyID", "SAR"}});
  // Allowances, charges and prepayments are fixed at zero, which is why the payable amount equals
  // the total with tax and the line amount equals the total without it.
  zatca_add(totals, cbc, "AllowanceTotalAmount", "0.00", {{"currencyID", "SAR"}});
  zatca_add(totals, cbc, "ChargeTotalAmount", "0.00", {{"currencyID", "SAR"}});
  zatca_add(totals, cbc, "PrepaidAmount", "0.00", {{"currencyID", "SAR"}});
  zatca_add(totals, cbc, "PayableAmount", a.total_text, {{"currencyID", "SAR"}});
}

// The document's one line.
void add_line(XmlElement& root, const std::string& description, const Amounts& a) {
  const std::string_view cac = ZATCA_CAC_NS;
  const std::string_view cbc = ZATCA_CBC_NS;
  XmlElement& line = zatca_add(root, cac, "InvoiceLine");
  zatca_add(line, cbc, "ID", "1");
  zatca_add(line, cbc, "InvoicedQuantity", "1", {{"unitCode", "PCE"}});
  zatca_add(line, cbc, "LineExtensionAmount", a.base_text, {{"currencyID", "SAR"}});
  XmlElement& line_tax = zatca_add(line, cac, "TaxTotal");
  zatca_add(line_tax, cbc, "TaxAmount", a.tax_text, {{"currencyID", "SAR"}});
  zatca_add(line_tax, cbc, "RoundingAmount", a.total_text, {{"currencyID", "SAR"}});
  XmlElement& item = zatca_add(line, cac, "Item");
  zatca_add(item, cbc, "Name", description.empty() ? std::string("Maintenance service") : description);
  XmlElement& classified = zatca_add(item, cac, "ClassifiedTaxCategory");
  zatca_add(classified, cbc, "ID", "S");
  zatca_add(classified, cbc, "Percent", a.rate_text);
  zatca_add(zatca_add(classified, cac, "TaxScheme"), cbc, "ID", "VAT");
  zatca_add(zatca_add(line, cac, "Price"), cbc, "PriceAmount", a.base_text, {{"currencyID", "SAR"}});
}

}  // namespace

// Fills the code, subtype and QR of the result before building the tree, because add_head copies
// them into it.
UnsignedUblInvoice zatca_build_unsigned_xml(const UblInvoiceInput& in) {
  const std::string_view cac = ZATCA_CAC_NS;
  const std::string_view cbc = ZATCA_CBC_NS;
  // Both choices match exact lower-case words. Any other mode counts as simplified and any other
  // kind as a plain invoice, so "Credit" yields code 388.
  const std::string mode = in.mode == "standard" ? "standard" : "simplified";
  const std::string kind = in.kind == "credit" || in.kind == "debit" ? in.kind : "invoice";
  // Resolved once, so IssueDate, IssueTime, the QR's time stamp and the delivery date agree even
  // when the clock is the source.
  const IssueTime when = issue_time(in.issue_at);
  const Amounts amounts = amounts_of(in);

  UnsignedUblInvoice r;
  r.documentCode = kind == "credit" ? "381" : kind == "debit" ? "383" : "388";
  r.subtype = mode == "standard" ? "0100000" : "0200000";
  r.qrBase64 = zatca_qr_1_to_5(in.company, when.date + "T" + when.time, amounts.total_text, amounts.tax_text);

  // Declared before the root that points to it, so it is destroyed after the root.
  XmlArena arena;
  XmlElement root{&arena};
  root.ns = ZATCA_UBL_NS;
  root.tag = "Invoice";
  // This prefix is not among ubl_namespaces and no element built here uses it, so it is declared
  // by hand as an attribute.
  root.attrib = {{"xmlns:ext", ZATCA_EXT_NS}};
  add_head(root, in, r, when);
  detail::zatca_party(zatca_add(root, cac, "AccountingSupplierParty"), in.company, true, mode);
  detail::zatca_party(zatca_add(root, cac, "AccountingCustomerParty"), in.buyer, false, mode);
  zatca_add(zatca_add(root, cac, "Delivery"), cbc, "ActualDeliveryDate", when.date);
  XmlElement& payment = zatca_add(root, cac, "PaymentMeans");
  zatca_add(payment, cbc, "PaymentMeansCode", "10");
  if (kind != "invoice")
    zatca_add(payment, cbc, "InstructionNote", "تصحيح قيمة فاتورة سابقة / Sandbox compliance test");
  add_totals(root, amounts);
  add_line(root, in.description, amounts);

  r.xml = serialize_xml(root, ubl_namespaces());
  // Digest of the exact draft bytes. It is not the invoice hash, which signing reads from the
  // SDK's output.
  r.draftSha256 = crypto::sha256_hex(r.xml);
  // The doubles serve the caller's reply only; the XML was written from the Money texts, so binary
  // rounding cannot reach the document.
  r.base = amounts.base.to_double();
  r.tax = amounts.tax.to_double();
  r.total = amounts.total.to_double();
  r.rate = amounts.rate.to_double();
  return r;
}

}  // namespace tavek::einvoice
