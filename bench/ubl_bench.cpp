// The invoice document against its floor in the same run: a whole standard credit note against the
// same bytes appended by hand into one string, both with their SHA-256; a 500-line document built
// as a tree with zatca_add and written, against the same text appended by hand (subtree copies or
// escaping through streams would show here); and the list of the 200 newest of 10,000 records with
// their public views, against the raw query and the JSON writer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "bench/ratio_reporter.h"
#include "server/einvoice/chain/invoice_views.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/documents/qr.h"
#include "server/einvoice/documents/ubl_invoice.h"
#include "server/store/schema.h"

namespace {

using namespace tavek;
using namespace tavek::einvoice;

// The input of the measured builder. Its values are repeated, already formatted, in
// CreditNoteValues and hand_credit_note; a change on one side only makes check_same end the
// program. The & in the company name makes the builder escape at least one value.
UblInvoiceInput credit_note() {
  UblInvoiceInput in;
  in.company = {{"name", "مؤسسة النخبة & شركاه"},
                {"vatRegistered", true},
                {"vatNumber", "310122393500003"},
                {"zatcaSellerIdScheme", "CRN"},
                {"commercialRegistration", "1010101010"},
                {"zatcaStreet", "طريق الملك فهد"},
                {"zatcaBuilding", "1234"},
                {"zatcaAdditionalNumber", "5678"},
                {"zatcaDistrict", "العليا"},
                {"zatcaPostal", "12345"},
                {"zatcaRegion", "منطقة الرياض"},
                {"zatcaCity", "الرياض"},
                {"zatcaCountry", "SA"}};
  in.buyer = {{"name", "شركة العميل المحدودة"},
              {"buyerVat", "311111111111113"},
              {"buyerStreet", "شارع التحلية"},
              {"buyerBuilding", "4321"},
              {"buyerAdditionalNumber", "8765"},
              {"buyerDistrict", "السلامة"},
              {"buyerPostal", "23525"},
              {"buyerRegion", "مكة المكرمة"},
              {"buyerCity", "جدة"},
              {"buyerCountry", "SA"}};
  in.invoice_number = "CN-2025-0007";
  in.invoice_uuid = "3cf5ee18-ee25-44ea-a444-2c37ba7f28be";
  in.icv = 7;
  // The hand-written text puts the same constant in its PIH reference.
  in.previous_hash = store::ZATCA_INITIAL_PIH;
  in.issue_at = "2025-03-01T14:05:09+03:00";
  in.mode = "standard";
  in.kind = "credit";
  in.description = "صيانة مكيفات";
  // 100 at 15 percent gives a tax of 15.00 and a total of 115.00, the amounts spelt out in
  // hand_credit_note and passed to the QR.
  in.base_amount = 100;
  in.tax_rate = 15;
  in.reference = Json{{"invoiceNumber", "INV-2025-0006"}};
  return in;
}

// Plain appends of one document's text: the values are ready (escaped where needed), so only the
// bytes are written.
struct Appender {
  std::string out;
  // Indents by two spaces a level, so depth 3 starts with six. Nothing tracks which elements are
  // open: the caller must pair each open with a close of the same name and depth.
  void open(int depth, const char* name) {
    out.append(static_cast<std::size_t>(2 * depth), ' ').append("<").append(name).append(">\n");
  }
  void close(int depth, const char* name) {
    out.append(static_cast<std::size_t>(2 * depth), ' ').append("</").append(name).append(">\n");
  }
  // Writes an element on one line. Empty text gives the short form, such as <cbc:ID />, with its
  // attributes kept. The text goes out as it is, so a value with & or < must arrive escaped, and
  // attrs must bring its own leading space.
  void leaf(int depth, const char* name, const std::string& text, const char* attrs = "") {
    out.append(static_cast<std::size_t>(2 * depth), ' ').append("<").append(name).append(attrs);
    if (text.empty()) {
      out.append(" />\n");
      return;
    }
    out.append(">").append(text).append("</").append(name).append(">\n");
  }
};

// The leading space matters: leaf appends this straight after the element name.
const char* const kSar = " currencyID=\"SAR\"";

// Reads f by position and needs ten entries: 0 is the seller's registration number, 1 to 7 the
// address in the order of names below, 8 the VAT number and 9 the registered name. A buyer's entry
// 0 is not read.
void append_party(Appender& a, bool seller, const std::vector<std::string>& f) {
  a.open(2, "cac:Party");
  if (seller) {
    a.open(3, "cac:PartyIdentification");
    a.leaf(4, "cbc:ID", f[0], " schemeID=\"CRN\"");
    a.close(3, "cac:PartyIdentification");
  }
  a.open(3, "cac:PostalAddress");
  // This order decides the order of the address values in CreditNoteValues: the city stands before
  // the postal code, although credit_note sets them the other way round.
  const char* names[] = {"cbc:StreetName",          "cbc:BuildingNumber", "cbc:PlotIdentification",
                         "cbc:CitySubdivisionName", "cbc:CityName",       "cbc:PostalZone",
                         "cbc:CountrySubentity"};
  for (int i = 0; i < 7; ++i) a.leaf(4, names[i], f[static_cast<std::size_t>(1 + i)]);
  a.open(4, "cac:Country");
  a.leaf(5, "cbc:IdentificationCode", "SA");
  a.close(4, "cac:Country");
  a.close(3, "cac:PostalAddress");
  a.open(3, "cac:PartyTaxScheme");
  a.leaf(4, "cbc:CompanyID", f[8]);
  a.open(4, "cac:TaxScheme");
  a.leaf(5, "cbc:ID", "VAT");
  a.close(4, "cac:TaxScheme");
  a.close(3, "cac:PartyTaxScheme");
  a.open(3, "cac:PartyLegalEntity");
  a.leaf(4, "cbc:RegistrationName", f[9]);
  a.close(3, "cac:PartyLegalEntity");
  a.close(2, "cac:Party");
}

// Prepared before the timed loop, so the reference pays only for copying these values, not for
// formatting, escaping or encoding the QR.
struct CreditNoteValues {
  // The time is that of issue_at without its +03:00 offset, and the total comes before the tax.
  // Other arguments would give another QR text and fail the comparison.
  std::string qr = zatca_qr_1_to_5(credit_note().company, "2025-03-01T14:05:09", "115.00", "15.00");
  std::vector<std::string> seller = {"1010101010",
                                     "طريق الملك فهد",
                                     "1234",
                                     "5678",
                                     "العليا",
                                     "الرياض",
                                     "12345",
                                     "منطقة الرياض",
                                     "310122393500003",
                                     "مؤسسة النخبة &amp; شركاه"};
  // The empty first entry keeps the buyer's positions equal to the seller's, so append_party can
  // use the same indexes for both.
  std::vector<std::string> buyer = {"",
                                    "شارع التحلية",
                                    "4321",
                                    "8765",
                                    "السلامة",
                                    "جدة",
                                    "23525",
                                    "مكة المكرمة",
                                    "311111111111113",
                                    "شركة العميل المحدودة"};
};

// Writes one invoice line at depth 1, for the credit note and for the 500-line document alike. The
// quantity is fixed at 1, so base serves both as the line amount and as the unit price. The
// amounts are ready text; nothing is calculated or checked here.
void append_line(Appender& a, const std::string& id, const std::string& base, const std::string& tax,
                 const std::string& total, const std::string& rate, const std::string& name) {
  a.open(1, "cac:InvoiceLine");
  a.leaf(2, "cbc:ID", id);
  a.leaf(2, "cbc:InvoicedQuantity", "1", " unitCode=\"PCE\"");
  a.leaf(2, "cbc:LineExtensionAmount", base, kSar);
  a.open(2, "cac:TaxTotal");
  a.leaf(3, "cbc:TaxAmount", tax, kSar);
  a.leaf(3, "cbc:RoundingAmount", total, kSar);
  a.close(2, "cac:TaxTotal");
  a.open(2, "cac:Item");
  a.leaf(3, "cbc:Name", name);
  a.open(3, "cac:ClassifiedTaxCategory");
  a.leaf(4, "cbc:ID", "S");
  a.leaf(4, "cbc:Percent", rate);
  a.open(4, "cac:TaxScheme");
  a.leaf(5, "cbc:ID", "VAT");
  a.close(4, "cac:TaxScheme");
  a.close(3, "cac:ClassifiedTaxCategory");
  a.close(2, "cac:Item");
  a.open(2, "cac:Price");
  a.leaf(3, "cbc:PriceAmount", base, kSar);
  a.close(2, "cac:Price");
  a.close(1, "cac:InvoiceLine");
}

// The declaration and the opening root tag, byte for byte as the XML writer gives them, including
// its single quotes and the order of the namespaces. The callers build it once, before timing.
std::string root_start() {
  return std::string("<?xml version='1.0' encoding='utf-8'?>\n<Invoice xmlns=\"") + einvoice::ZATCA_UBL_NS +
         "\" xmlns:cac=\"" + einvoice::ZATCA_CAC_NS + "\" xmlns:cbc=\"" + einvoice::ZATCA_CBC_NS +
         "\" xmlns:ext=\"" + einvoice::ZATCA_EXT_NS + "\">\n";
}

// Repeats the builder's whole output in document order. Any change in the builder's elements,
// order, indentation or fixed texts has to be repeated here, or BM_CreditNoteAppends stops at
// check_same.
std::string hand_credit_note(const CreditNoteValues& v, const std::string& head) {
  Appender a;
  // Reserving up front spares the reference repeated growth of the string, so that it stays close
  // to the bare cost of copying the bytes.
  a.out.reserve(8192);
  a.out.append(head);
  a.leaf(1, "cbc:ProfileID", "reporting:1.0");
  a.leaf(1, "cbc:ID", "CN-2025-0007");
  a.leaf(1, "cbc:UUID", "3cf5ee18-ee25-44ea-a444-2c37ba7f28be");
  a.leaf(1, "cbc:IssueDate", "2025-03-01");
  a.leaf(1, "cbc:IssueTime", "14:05:09");
  // 381 and 0100000 answer to kind "credit" and mode "standard" in the input; another kind or mode
  // there needs other values here.
  a.leaf(1, "cbc:InvoiceTypeCode", "381", " name=\"0100000\"");
  a.leaf(1, "cbc:DocumentCurrencyCode", "SAR");
  a.leaf(1, "cbc:TaxCurrencyCode", "SAR");
  a.open(1, "cac:BillingReference");
  a.open(2, "cac:InvoiceDocumentReference");
  a.leaf(3, "cbc:ID", "INV-2025-0006");
  a.close(2, "cac:InvoiceDocumentReference");
  a.close(1, "cac:BillingReference");
  a.open(1, "cac:AdditionalDocumentReference");
  a.leaf(2, "cbc:ID", "ICV");
  a.leaf(2, "cbc:UUID", "7");
  a.close(1, "cac:AdditionalDocumentReference");
  // PIH and QR carry their value in an attachment, while ICV above has a plain UUID element, so
  // only these two share a loop. The first pair spells out its type because the list's element
  // type is deduced from it.
  for (const auto& [id, value] :
       {std::pair<const char*, std::string>{"PIH", store::ZATCA_INITIAL_PIH}, {"QR", v.qr}}) {
    a.open(1, "cac:AdditionalDocumentReference");
    a.leaf(2, "cbc:ID", id);
    a.open(2, "cac:Attachment");
    a.leaf(3, "cbc:EmbeddedDocumentBinaryObject", value, " mimeCode=\"text/plain\"");
    a.close(2, "cac:Attachment");
    a.close(1, "cac:AdditionalDocumentReference");
  }
  a.open(1, "cac:Signature");
  // The adjacent literals join into one value with no space or line break between them.
  a.leaf(2, "cbc:ID",
         "urn:oasis:names:specifi"
         "cation:ubl:signature:Invoice");
  a.leaf(2, "cbc:SignatureMethod",
         "urn:oasis:names:specifi"
         "cation:ubl:dsig:enveloped:xades");
  a.close(1, "cac:Signature");
  a.open(1, "cac:AccountingSupplierParty");
  append_party(a, true, v.seller);
  a.close(1, "cac:AccountingSupplierParty");
  a.open(1, "cac:AccountingCustomerParty");
  append_party(a, false, v.buyer);
  a.close(1, "cac:AccountingCustomerParty");
  a.open(1, "cac:Delivery");
  a.leaf(2, "cbc:ActualDeliveryDate", "2025-03-01");
  a.close(1, "cac:Delivery");
  a.open(1, "cac:PaymentMeans");
  a.leaf(2, "cbc:PaymentMeansCode", "10");
  // The input holds no such text: the builder supplies it for this credit note, so a new wording
  // there must be copied here.
  a.leaf(2, "cbc:InstructionNote", "تصحيح قيمة فاتورة سابقة / Sandbox compliance test");
  a.close(1, "cac:PaymentMeans");
  // The tax total appears twice on purpose: first the amount alone, then the amount with its
  // breakdown by category. Merging the two would change the bytes.
  a.open(1, "cac:TaxTotal");
  a.leaf(2, "cbc:TaxAmount", "15.00", kSar);
  a.close(1, "cac:TaxTotal");
  a.open(1, "cac:TaxTotal");
  a.leaf(2, "cbc:TaxAmount", "15.00", kSar);
  a.open(2, "cac:TaxSubtotal");
  a.leaf(3, "cbc:TaxableAmount", "100.00", kSar);
  a.leaf(3, "cbc:TaxAmount", "15.00", kSar);
  a.open(3, "cac:TaxCategory");
  a.leaf(4, "cbc:ID", "S", " schemeID=\"UN/ECE 5305\" schemeAgencyID=\"6\"");
  a.leaf(4, "cbc:Percent", "15.00");
  a.open(4, "cac:TaxScheme");
  a.leaf(5, "cbc:ID", "VAT", " schemeID=\"UN/ECE 5153\" schemeAgencyID=\"6\"");
  a.close(4, "cac:TaxScheme");
  a.close(3, "cac:TaxCategory");
  a.close(2, "cac:TaxSubtotal");
  a.close(1, "cac:TaxTotal");
  a.open(1, "cac:LegalMonetaryTotal");
  a.leaf(2, "cbc:LineExtensionAmount", "100.00", kSar);
  a.leaf(2, "cbc:TaxExclusiveAmount", "100.00", kSar);
  a.leaf(2, "cbc:TaxInclusiveAmount", "115.00", kSar);
  a.leaf(2, "cbc:AllowanceTotalAmount", "0.00", kSar);
  a.leaf(2, "cbc:ChargeTotalAmount", "0.00", kSar);
  a.leaf(2, "cbc:PrepaidAmount", "0.00", kSar);
  a.leaf(2, "cbc:PayableAmount", "115.00", kSar);
  a.close(1, "cac:LegalMonetaryTotal");
  append_line(a, "1", "100.00", "15.00", "115.00", "15.00", "صيانة مكيفات");
  // No line break follows the closing root tag, since the comparison covers the last byte too.
  a.out.append("</Invoice>");
  return a.out;
}

// Guards the ratios: a reference that wrote less or different text would be a false floor. It ends
// the whole process with status 1, so no ratio is printed after a mismatch.
void check_same(const std::string& a, const std::string& b, const char* what) {
  if (a != b) {
    std::fprintf(stderr, "%s: the reference writes other bytes than the code measured\n", what);
    std::exit(1);
  }
}

void BM_CreditNote(benchmark::State& state) {
  // Made once outside the loop, so filling the JSON input is not part of the time.
  const UblInvoiceInput in = credit_note();
  for (auto _ : state) {
    UnsignedUblInvoice r = zatca_build_unsigned_xml(in);
    benchmark::DoNotOptimize(r);
  }
}

void BM_CreditNoteAppends(benchmark::State& state) {
  const CreditNoteValues v;
  const std::string head = root_start();
  // Runs before the loop and so outside the timing. It compares the XML only, not the digest.
  check_same(hand_credit_note(v, head), zatca_build_unsigned_xml(credit_note()).xml, "credit note");
  for (auto _ : state) {
    std::string xml = hand_credit_note(v, head);
    // The measured builder also hashes its document, so the reference must do so to be a fair
    // floor.
    std::string digest = crypto::sha256_hex(xml);
    benchmark::DoNotOptimize(xml);
    benchmark::DoNotOptimize(digest);
  }
}

constexpr int kLines = 500;

// The ids and names are turned into text once, before timing, and given to both versions. Line
// number i sits at index i - 1: ids[0] is "1" and ids[499] is "500".
struct LineValues {
  std::vector<std::string> ids, names;
  LineValues() {
    for (int i = 1; i <= kLines; ++i) {
      ids.push_back(std::to_string(i));
      names.push_back("صيانة وحدة رقم " + std::to_string(i));
    }
  }
};

// Builds the 500 lines through zatca_add and writes them out. The result must equal that of
// hand_lines, so the fixed amounts and the order of the elements are the same in both.
std::string tree_lines(const LineValues& v) {
  const std::string_view cac = einvoice::ZATCA_CAC_NS;
  const std::string_view cbc = einvoice::ZATCA_CBC_NS;
  // Declared before root, which holds its address, so the arena is still there when root is
  // destroyed.
  XmlArena arena;
  XmlElement root{&arena};
  root.ns = einvoice::ZATCA_UBL_NS;
  root.tag = "Invoice";
  // No element here is in the ext namespace, but root_start declares it; the attribute puts the
  // same declaration on this root.
  root.attrib = {{"xmlns:ext", einvoice::ZATCA_EXT_NS}};
  for (int i = 0; i < kLines; ++i) {
    XmlElement& line = zatca_add(root, cac, "InvoiceLine");
    zatca_add(line, cbc, "ID", v.ids[static_cast<std::size_t>(i)]);
    zatca_add(line, cbc, "InvoicedQuantity", "1", {{"unitCode", "PCE"}});
    zatca_add(line, cbc, "LineExtensionAmount", "100.00", {{"currencyID", "SAR"}});
    XmlElement& tax = zatca_add(line, cac, "TaxTotal");
    zatca_add(tax, cbc, "TaxAmount", "15.00", {{"currencyID", "SAR"}});
    zatca_add(tax, cbc, "RoundingAmount", "115.00", {{"currencyID", "SAR"}});
    XmlElement& item = zatca_add(line, cac, "Item");
    zatca_add(item, cbc, "Name", v.names[static_cast<std::size_t>(i)]);
    XmlElement& category = zatca_add(item, cac, "ClassifiedTaxCategory");
    zatca_add(category, cbc, "ID", "S");
    zatca_add(category, cbc, "Percent", "15.00");
    // zatca_add returns the child it has just added, so the outer call places the ID inside the
    // new TaxScheme, not beside it.
    zatca_add(zatca_add(category, cac, "TaxScheme"), cbc, "ID", "VAT");
    zatca_add(zatca_add(line, cac, "Price"), cbc, "PriceAmount", "100.00", {{"currencyID", "SAR"}});
  }
  return serialize_xml(root, ubl_namespaces());
}

std::string hand_lines(const LineValues& v, const std::string& head) {
  Appender a;
  // 500 lines at 900 bytes reserve 450,000 bytes, more than these short lines need, so the string
  // does not grow while it is filled. Longer names or more elements would call for a larger
  // figure.
  a.out.reserve(static_cast<std::size_t>(kLines) * 900);
  a.out.append(head);
  for (int i = 0; i < kLines; ++i)
    append_line(a, v.ids[static_cast<std::size_t>(i)], "100.00", "15.00", "115.00", "15.00",
                v.names[static_cast<std::size_t>(i)]);
  a.out.append("</Invoice>");
  return a.out;
}

void BM_TreeLines(benchmark::State& state) {
  // Only the values are ready beforehand; each round builds the tree, writes it and frees it, so
  // the cost of the elements' memory is counted.
  const LineValues v;
  for (auto _ : state) {
    std::string xml = tree_lines(v);
    benchmark::DoNotOptimize(xml);
  }
}

void BM_HandLines(benchmark::State& state) {
  const LineValues v;
  const std::string head = root_start();
  // Checked before the loop, so the extra tree built for the comparison is not timed.
  check_same(hand_lines(v, head), tree_lines(v), "500 lines");
  for (auto _ : state) {
    std::string xml = hand_lines(v, head);
    benchmark::DoNotOptimize(xml);
  }
}

// A database with one tenant and 10,000 invoices. dir is declared before the connection, so the
// connection is closed before the directory object is destroyed.
struct Records {
  files::TempDir dir{"tavek-ubl-bench-"};
  std::unique_ptr<store::Connection> c;
  Records() {
    c = std::make_unique<store::Connection>(dir / "data.db");
    store::create_schema(*c);
    c->execute(
        "INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(1,'TV-000001','bench','2025-01-01')");
    // Every row gets the same draft, cut to at most 5,000 bytes, so reading 200 whole rows moves
    // up to 1,000,000 bytes of XML. It is built once, outside the loop.
    const std::string draft = zatca_build_unsigned_xml(credit_note()).xml.substr(0, 5000);
    for (int i = 1; i <= 10000; ++i) {
      // One record in ten is a test document, as on a tenant that went through the onboarding.
      const bool test_doc = i % 10 == 0;
      // The ten values are bound by position to the ten question marks, whose order is that of the
      // column list with the fixed columns skipped. A new column must be placed in step in all
      // three. With i = 10, 20 and so on, 1,000 rows are test documents and 9,000 are manual
      // drafts.
      c->execute(
          "INSERT INTO "
          "zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,source_kind,issue_at,subtotal,"
          "tax_amount,total,tax_rate,xml_draft,status,created_at,draft_sha256,qr_base64,validation_json,"
          "buyer_name)"
          " VALUES(1,?,?,?,'388',?,'2025-03-01T14:05:09+03:00',100,15,115,15,?,?,'2025-03-01T14:05:09',?,?,?,"
          "?)",
          Json::array({i, "INV-" + std::to_string(i), "uuid-" + std::to_string(i),
                       test_doc ? "zatca_compliance_fixture" : "manual", draft,
                       test_doc ? "compliance_pass" : "draft_unsigned", std::string(64, 'a'),
                       std::string(120, 'Q'), "{\"ok\": true, \"warnings\": [], \"source\": \"draft\"}",
                       "شركة العميل"}));
    }
    // The loop calls no commit of its own; this one follows all the inserts.
    c->commit();
  }
};

// Filled on the first call and kept for both list benchmarks. They call it before their loops, so
// the 10,000 inserts stay out of the timing.
Records& records() {
  static Records r;
  return r;
}

// Times the whole path of the list: query, public view of each row, and JSON text. The tenant 1
// and the limit 200 must match those of BM_RawQuery, or the two would handle different amounts of
// data.
void BM_ListViews(benchmark::State& state) {
  store::Connection& c = *records().c;
  for (auto _ : state) {
    Json invoices = Json::array();
    for (const store::Row& row : zatca_commercial_invoice_rows(c, 1, 200))
      invoices.push_back(zatca_invoice_public(row));
    std::string text = json::spaced(invoices);
    benchmark::DoNotOptimize(text);
  }
}

void BM_RawQuery(benchmark::State& state) {
  store::Connection& c = *records().c;
  for (auto _ : state) {
    Json rows = Json::array();
    // This query does not look at source_kind, so test documents are among its 200 rows. The row
    // is taken by non-const reference so that it can be moved into the array, which spares a copy
    // of its draft.
    for (store::Row& row : c.query("SELECT * FROM zatca_invoices WHERE tenant_id=? ORDER BY id DESC LIMIT ?",
                                   Json::array({1, 200})))
      rows.push_back(std::move(row));
    std::string text = json::spaced(rows);
    benchmark::DoNotOptimize(text);
  }
}

// Each benchmark runs five times for at least a second, and both sides of a ratio use the same
// settings and unit.
BENCHMARK(BM_CreditNote)->Unit(benchmark::kMicrosecond)->MinTime(1)->Repetitions(5);
BENCHMARK(BM_CreditNoteAppends)->Unit(benchmark::kMicrosecond)->MinTime(1)->Repetitions(5);
BENCHMARK(BM_TreeLines)->Unit(benchmark::kMicrosecond)->MinTime(1)->Repetitions(5);
BENCHMARK(BM_HandLines)->Unit(benchmark::kMicrosecond)->MinTime(1)->Repetitions(5);
BENCHMARK(BM_ListViews)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);
BENCHMARK(BM_RawQuery)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  // The names must be those of the registered functions, measured one first and reference second.
  // The targets are only part of the printed label: the program returns 0 whatever the ratios are,
  // and 1 only when run_benchmarks reports failure.
  reporter.print_ratio("credit note ratio (target at most 2.00)", "BM_CreditNote", "BM_CreditNoteAppends");
  reporter.print_ratio("500-line tree ratio (target at most 2.00)", "BM_TreeLines", "BM_HandLines");
  reporter.print_ratio("list and views ratio (target at most 1.50)", "BM_ListViews", "BM_RawQuery");
  return 0;
}
