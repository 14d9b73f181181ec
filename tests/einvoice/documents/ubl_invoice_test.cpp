/*
 * Builds invoices and small XML trees and compares what comes out with stored files, parsed
 * elements, QR records or the text of a refusal. Most invoice tests take one of two ready inputs,
 * change a few fields, pass it to zatca_build_unsigned_xml and read the XML back through expat, so
 * they check element paths and values instead of raw text. The serializer tests skip the invoice
 * and hand hand-made trees to serialize_xml. The issue time tests also replace the process time
 * zone and the clock, and put the zone back afterwards. The last test compares the whole element
 * order with tables kept beside it.
 */
#include "server/einvoice/documents/ubl_invoice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "server/einvoice/constants.h"
#include "tests/einvoice/documents/ubl_documents.h"
#include "tests/support/refusal.h"
#include "tests/support/test_support.h"

namespace tavek::einvoice::detail {
namespace {

using einvoice::testing::parse_with_expat;
using einvoice::testing::ParsedDocument;

// Gives the refusal's message for comparison. An empty message is taken to mean that the build
// went through and becomes "<built>", so a document that should have been refused shows up as a
// readable mismatch.
std::string error_of(const UblInvoiceInput& in) {
  const std::string refused = tavek::testing::message_of([&] { zatca_build_unsigned_xml(in); });
  return refused.empty() ? "<built>" : refused;
}

// Builds and parses in one step. The check is EXPECT because ASSERT cannot be used in a function
// that returns a value; after a parse failure the caller goes on with the elements read up to the
// error.
ParsedDocument parsed(const UblInvoiceInput& in) {
  ParsedDocument d = parse_with_expat(zatca_build_unsigned_xml(in).xml);
  EXPECT_TRUE(d.ok) << d.error;
  return d;
}

// QR records as (tag, text) pairs.
std::vector<std::pair<int, std::string>> qr_fields(const std::string& base64) {
  const std::string bytes = encoding::base64_decode(base64).value();
  std::vector<std::pair<int, std::string>> out;
  // Each record is one tag byte, one length byte n and n bytes of text: 01 02 41 42 gives (1,
  // "AB") and moves i on by 4. The casts to unsigned char keep lengths above 127, which UTF-8
  // names can reach, from turning negative where char is signed. A single byte left at the end
  // stops the loop, and substr shortens a value that runs past the end.
  for (std::size_t i = 0; i + 2 <= bytes.size();) {
    const std::size_t n = static_cast<unsigned char>(bytes[i + 1]);
    out.emplace_back(static_cast<unsigned char>(bytes[i]), bytes.substr(i + 2, n));
    i += 2 + n;
  }
  return out;
}

// Compares both ready inputs with their stored files. The credit note's tax is 100 × 12.345% =
// 12.345, written as 12.35; the simplified invoice's is 33.33 × 15% = 4.9995, written as 5.00,
// which makes the total 38.33. Any intended change of the document text needs new files here, and
// the expected hash follows from them.
TEST(UblInvoice, GoldenDocumentsByteForByte) {
  const struct {
    UblInvoiceInput input;
    const char* file;
    Json fields;  // the result's fields other than xml, draftSha256 and qrBase64
  } cases[] = {
      {einvoice::testing::standard_credit_note(),
       "ubl/standard_credit_note.xml",
       {{"base", 100.0},
        {"tax", 12.35},
        {"total", 112.35},
        {"rate", 12.35},
        {"subtype", "0100000"},
        {"documentCode", "381"}}},
      {einvoice::testing::simplified_invoice(),
       "ubl/simplified_invoice.xml",
       {{"base", 33.33},
        {"tax", 5.0},
        {"total", 38.33},
        {"rate", 15.0},
        {"subtype", "0200000"},
        {"documentCode", "388"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string expected = tavek::testing::read_data(c.file);
    const UnsignedUblInvoice r = zatca_build_unsigned_xml(c.input);
    EXPECT_EQ(r.xml, expected);
    EXPECT_EQ(r.draftSha256, crypto::sha256_hex(expected));
    EXPECT_EQ(r.draftSha256.size(), 64u);
    // The document embeds two binary objects, and the second in document order is the QR text. It
    // is taken from the stored file, so the returned field is held against the expected document
    // and not against the builder's own XML.
    EXPECT_EQ(r.qrBase64, parse_with_expat(expected)
                              .all("AdditionalDocumentReference/Attachment/EmbeddedDocumentBinaryObject")[1]
                              ->text);
    const Json j = r.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The keys are compared as an ordered list, so adding, renaming or moving a field in to_json
    // fails here even if its value is right.
    EXPECT_EQ(keys, (std::vector<std::string>{"xml", "draftSha256", "qrBase64", "base", "tax", "total",
                                              "rate", "subtype", "documentCode"}));
    EXPECT_EQ(j.at("xml"), r.xml);
    for (const auto& [k, v] : c.fields.items()) EXPECT_EQ(j.at(k), v) << k;
  }
}

// The input states its issue time, so two builds have no reason to differ; a value drawn from the
// clock or from random data would show up here.
TEST(UblInvoice, SameInputsGiveTheSameText) {
  const UblInvoiceInput in = einvoice::testing::standard_credit_note();
  const UnsignedUblInvoice a = zatca_build_unsigned_xml(in);
  const UnsignedUblInvoice b = zatca_build_unsigned_xml(in);
  EXPECT_EQ(a.xml, b.xml);
  EXPECT_EQ(a.draftSha256, b.draftSha256);
}

TEST(UblInvoice, AmountsAreExactAndRoundedHalfUp) {
  const struct {
    Json base;
    Json rate;
    const char* base_text;
    const char* rate_text;
    const char* tax_text;
    const char* total_text;
    double tax;
    double total;
  } cases[] = {
      {100, 15, "100.00", "15.00", "15.00", "115.00", 15, 115},
      {"0.10", 5, "0.10", "5.00", "0.01", "0.11", 0.01, 0.11},
      {"33.33", 15, "33.33", "15.00", "5.00", "38.33", 5, 38.33},
      {"-0.10", 5, "-0.10", "5.00", "-0.01", "-0.11", -0.01, -0.11},
      {"abc", 15, "0.00", "15.00", "0.00", "0.00", 0, 0},
      {100, "12.345", "100.00", "12.35", "12.35", "112.35", 12.35, 112.35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.dump() + " at " + c.rate.dump());
    UblInvoiceInput in = einvoice::testing::standard_credit_note();
    in.base_amount = c.base;
    in.tax_rate = c.rate;
    const UnsignedUblInvoice r = zatca_build_unsigned_xml(in);
    // Compared without tolerance: the result must be the very double that the decimal literal
    // gives, with no residue from binary arithmetic.
    EXPECT_EQ(r.tax, c.tax);
    EXPECT_EQ(r.total, c.total);
    const ParsedDocument d = parse_with_expat(r.xml);
    // Paths match from the end, on whole names. "TaxTotal/TaxAmount" therefore finds the two
    // document totals and the one inside the invoice line, and "TaxSubtotal/TaxAmount" finds the
    // subtotal.
    for (const char* path : {"TaxTotal/TaxAmount", "TaxSubtotal/TaxAmount"})
      for (const auto* e : d.all(path)) EXPECT_EQ(e->text, c.tax_text) << path;
    for (const char* path : {"TaxableAmount", "LineExtensionAmount", "TaxExclusiveAmount", "PriceAmount"})
      for (const auto* e : d.all(path)) EXPECT_EQ(e->text, c.base_text) << path;
    // text() gives the value only when exactly one element matches, so this also checks that each
    // of these amounts is written once.
    for (const char* path : {"TaxInclusiveAmount", "PayableAmount", "RoundingAmount"})
      EXPECT_EQ(d.text(path), c.total_text);
    for (const auto* e : d.all("Percent")) EXPECT_EQ(e->text, c.rate_text);
    // The loops above pass silently when a path matches nothing. This count, three totals and one
    // subtotal, makes sure the tax amounts were there to be compared.
    EXPECT_EQ(d.all("TaxAmount").size(), 4u);
    const auto qr = qr_fields(r.qrBase64);
    ASSERT_EQ(qr.size(), 5u);
    EXPECT_EQ(qr[3].second, c.total_text);
    EXPECT_EQ(qr[4].second, c.tax_text);
  }
  // A tax past the limit of every amount is refused rather than written wrong.
  UblInvoiceInput in = einvoice::testing::standard_credit_note();
  // Base and rate are long runs of nines, so the tax, their product divided by 100, has nearly
  // twice as many digits. The expected message names the tax amount, not the base or the rate.
  in.base_amount = "99999999999999999999999999";
  in.tax_rate = "99999999999999999999999999";
  EXPECT_EQ(error_of(in), "مبلغ ضريبة القيمة المضافة يتجاوز الحد المسموح للمبالغ");
}

// Runs each issue time test in the Riyadh zone with a fixed clock, so that a blank issue time has
// a known answer. TZ belongs to the whole process, so TearDown must restore it or later tests
// would run in this zone. Nothing hands clock_ to the builder: it takes effect by being alive for
// the whole test.
class IssueTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copies the text at once, because the pointer from getenv may no longer be valid after
    // setenv. The optional keeps a TZ that was unset apart from one set to an empty string.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Asia/Riyadh", 1);
    // Makes the C library read TZ again; functions such as localtime_r are not required to notice
    // the change by themselves.
    tzset();
  }
  void TearDown() override {
    // A variable that was unset is removed again, since an empty TZ does not mean the same as the
    // system's default zone.
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
  clock::FixedClock clock_{1740827109.75};  // 2025-03-01T11:05:09.75Z, 14:05:09 in Riyadh
};

// The stated date and time are written as they stand and never moved to local time: 23:30 in UTC
// stays on 1 March, although it is already 02:30 on 2 March in Riyadh. Missing minutes and seconds
// become zero, and fractions are cut, so 30.999 seconds gives 30. Only an empty or blank text
// takes the clock, read in the local zone.
TEST_F(IssueTimeTest, ReadsTheStatedDateAndTimeInTheirOwnOffset) {
  const struct {
    const char* issue_at;
    const char* date;
    const char* time;
  } cases[] = {
      {"2025-03-01T23:30:00Z", "2025-03-01", "23:30:00"},
      {"2025-03-01T10:20:30.999+03:00", "2025-03-01", "10:20:30"},
      {"2025-03-01T10:20:30.123456789Z", "2025-03-01", "10:20:30"},
      {"2025-03-01T10:20:30-0530", "2025-03-01", "10:20:30"},
      {"2025-03-01", "2025-03-01", "00:00:00"},
      {"2025-03-01 10:20", "2025-03-01", "10:20:00"},
      {"2025-03-01T07", "2025-03-01", "07:00:00"},
      {"2024-02-29T23:59:59", "2024-02-29", "23:59:59"},
      {"", "2025-03-01", "14:05:09"},
      {"   ", "2025-03-01", "14:05:09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issue_at);
    UblInvoiceInput in = einvoice::testing::simplified_invoice();
    in.issue_at = c.issue_at;
    const UnsignedUblInvoice r = zatca_build_unsigned_xml(in);
    const ParsedDocument d = parse_with_expat(r.xml);
    EXPECT_EQ(d.text("Invoice/IssueDate"), c.date);
    EXPECT_EQ(d.text("Invoice/IssueTime"), c.time);
    EXPECT_EQ(d.text("ActualDeliveryDate"), c.date);
    // The QR record at index 2 joins the same date and time with "T" and carries no offset,
    // whatever offset the input had.
    EXPECT_EQ(qr_fields(r.qrBase64).at(2).second, std::string(c.date) + "T" + c.time);
  }
}

// These are near misses of texts accepted above. 29 February fails in 2023 but passes in 2024, ten
// fraction digits fail where nine pass, and an offset needs a time before it, two hour digits and
// an hour below 24. Blanks around a date are not trimmed, although a wholly blank text counts as
// none.
TEST_F(IssueTimeTest, RefusesTextsThatAreNoIsoTime) {
  const struct {
    const char* issue_at;
    const char* shown;  // the text as read, after Z became +00:00
  } cases[] = {
      {"yesterday", "yesterday"},
      {"2025-02-30", "2025-02-30"},
      {"2023-02-29", "2023-02-29"},
      {"2025-13-01", "2025-13-01"},
      {"2025-03-01T24:00", "2025-03-01T24:00"},
      {"2025-03-01T10:60", "2025-03-01T10:60"},
      {" 2025-03-01", " 2025-03-01"},
      {"2025-03-01T10:00:00 ", "2025-03-01T10:00:00 "},
      {"2025-03-01TZ", "2025-03-01T+00:00"},
      {"2025-03-01+03:00", "2025-03-01+03:00"},
      {"2025-03-01T10:20:30.1234567890", "2025-03-01T10:20:30.1234567890"},
      {"2025-03-01T10:20:30.", "2025-03-01T10:20:30."},
      {"2025-03-01T10:20:30+3:00", "2025-03-01T10:20:30+3:00"},
      {"2025-03-01T10:20:30+24:00", "2025-03-01T10:20:30+24:00"},
      {"0000-01-01", "0000-01-01"},
      {"2025-3-1", "2025-3-1"},
  };
  for (const auto& c : cases) {
    UblInvoiceInput in = einvoice::testing::simplified_invoice();
    in.issue_at = c.issue_at;
    EXPECT_EQ(error_of(in), std::string("Invalid isoformat string: '") + c.shown + "'") << c.issue_at;
  }
}

// Mode is matched exactly, so "Standard" is handled as simplified, and an unknown kind such as
// "refund" gets the plain invoice code 388. The note follows the kind alone, while the billing
// reference follows the reference alone: an ordinary invoice with a reference has one, and a
// credit note without one does not. An empty reference object counts as no reference.
TEST(UblInvoice, ModeAndKindChooseCodesAndOptionalElements) {
  const struct {
    const char* mode;
    const char* kind;
    std::optional<Json> reference;
    const char* code;
    const char* subtype;
    bool note;
    std::optional<std::string> billing_id;  // none: no BillingReference
    bool buyer_address;
  } cases[] = {
      {"Standard", "invoice", std::nullopt, "388", "0200000", false, std::nullopt, false},
      {"standard", "refund", std::nullopt, "388", "0100000", false, std::nullopt, true},
      {"standard", "credit", std::nullopt, "381", "0100000", true, std::nullopt, true},
      {"simplified", "debit", std::nullopt, "383", "0200000", true, std::nullopt, false},
      {"standard", "invoice", Json{{"invoiceNumber", " INV-1 "}}, "388", "0100000", false, "INV-1", true},
      {"standard", "debit", Json{{"uuid", "u-1"}}, "383", "0100000", true, "", true},
      {"standard", "credit", Json::object(), "381", "0100000", true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.kind);
    UblInvoiceInput in = einvoice::testing::standard_credit_note();
    in.mode = c.mode;
    in.kind = c.kind;
    in.reference = c.reference;
    const UnsignedUblInvoice r = zatca_build_unsigned_xml(in);
    EXPECT_EQ(r.documentCode, c.code);
    EXPECT_EQ(r.subtype, c.subtype);
    const ParsedDocument d = parse_with_expat(r.xml);
    const auto type = d.all("Invoice/InvoiceTypeCode");
    ASSERT_EQ(type.size(), 1u);
    EXPECT_EQ(type[0]->text, c.code);
    EXPECT_EQ(type[0]->attributes, (decltype(type[0]->attributes){{"name", c.subtype}}));
    EXPECT_EQ(d.all("InstructionNote").size(), c.note ? 1u : 0u);
    // An empty expected string and no value are different cases. A reference with only a uuid
    // still writes the element with an empty ID, and a missing element could not pass for it,
    // because text() would return "<0 elements>".
    if (c.billing_id) {
      EXPECT_EQ(d.text("BillingReference/InvoiceDocumentReference/ID"), *c.billing_id);
    } else {
      EXPECT_TRUE(d.all("BillingReference").empty());
    }
    EXPECT_EQ(d.all("AccountingCustomerParty/Party/PostalAddress").size(), c.buyer_address ? 1u : 0u);
  }
}

TEST(UblInvoice, PartiesFollowTheRecords) {
  // Changes the full credit note by JSON merge patch, where null removes a field instead of
  // storing null, an empty object changes nothing and other values replace what was there. Fields
  // not named in a patch keep their filled values.
  const auto with = [](Json company, Json buyer) {
    UblInvoiceInput in = einvoice::testing::standard_credit_note();
    in.company.merge_patch(company);
    in.buyer.merge_patch(buyer);
    return parsed(in);
  };
  using Attrs = std::vector<std::pair<std::string, std::string>>;
  const std::string seller_id = "AccountingSupplierParty/Party/PartyIdentification/ID";
  {
    const ParsedDocument d =
        with({{"zatcaSellerIdScheme", nullptr}, {"commercialRegistration", "1010-123 "}}, Json::object());
    // Without a scheme the seller gets CRN, and under CRN the identifier is reduced to its digits:
    // "1010-123 " becomes "1010123". The next case shows that the scheme may be in lower case and
    // that Arabic digits come out as ASCII ones.
    EXPECT_EQ(d.text(seller_id), "1010123");
    EXPECT_EQ(d.all(seller_id)[0]->attributes, (Attrs{{"schemeID", "CRN"}}));
  }
  EXPECT_EQ(with({{"zatcaSellerIdScheme", "crn"}, {"commercialRegistration", "١٠١٠-٥٥"}}, Json::object())
                .text(seller_id),
            "101055");
  {
    // An empty identifier still carries its scheme.
    const ParsedDocument d =
        with({{"zatcaSellerIdScheme", nullptr}, {"commercialRegistration", nullptr}}, Json::object());
    ASSERT_EQ(d.all(seller_id).size(), 1u);
    EXPECT_EQ(d.text(seller_id), "");
    EXPECT_EQ(d.all(seller_id)[0]->attributes, (Attrs{{"schemeID", "CRN"}}));
  }
  {
    const ParsedDocument d = with(
        {{"zatcaCountry", "  "}},
        {{"buyerStreet", "  "}, {"address", "شارع فلسطين"}, {"buyerCountry", " ae "}, {"name", nullptr}});
    EXPECT_EQ(d.text("AccountingSupplierParty/Party/PostalAddress/Country/IdentificationCode"), "SA");
    EXPECT_EQ(d.text("AccountingCustomerParty/Party/PostalAddress/Country/IdentificationCode"), "AE");
    // A buyerStreet of blanks still counts as given, so the fallback "address" is not used;
    // trimmed, it is empty and the element is left out. Compare buyerCity below, where an empty
    // string does give way to "city".
    EXPECT_TRUE(d.all("AccountingCustomerParty/Party/PostalAddress/StreetName").empty());
    // A missing name leaves the element in place with no text. If the element itself were absent,
    // text() would give "<0 elements>" and this would fail.
    EXPECT_EQ(d.text("AccountingCustomerParty/Party/PartyLegalEntity/RegistrationName"), "");
    EXPECT_TRUE(d.all("AccountingCustomerParty/Party/PartyIdentification").empty());
  }
  {
    // Fallbacks of the buyer's address; empty members are left out.
    const ParsedDocument d =
        with({{"zatcaRegion", nullptr}, {"zatcaAdditionalNumber", ""}}, {{"buyerStreet", nullptr},
                                                                         {"address", " شارع فلسطين "},
                                                                         {"buyerDistrict", nullptr},
                                                                         {"district", "الروضة"},
                                                                         {"buyerCity", ""},
                                                                         {"city", "مكة"},
                                                                         {"buyerVat", nullptr}});
    EXPECT_EQ(d.text("AccountingCustomerParty/Party/PostalAddress/StreetName"), "شارع فلسطين");
    EXPECT_EQ(d.text("AccountingCustomerParty/Party/PostalAddress/CitySubdivisionName"), "الروضة");
    EXPECT_EQ(d.text("AccountingCustomerParty/Party/PostalAddress/CityName"), "مكة");
    EXPECT_TRUE(d.all("AccountingSupplierParty/Party/PostalAddress/CountrySubentity").empty());
    EXPECT_TRUE(d.all("AccountingSupplierParty/Party/PostalAddress/PlotIdentification").empty());
    EXPECT_TRUE(d.all("AccountingCustomerParty/Party/PartyTaxScheme").empty());
  }
  {
    // A simplified buyer has its tax scheme and legal entity and nothing else.
    UblInvoiceInput in = einvoice::testing::standard_credit_note();
    in.mode = "simplified";
    const ParsedDocument d = parsed(in);
    std::vector<std::string> children;
    // Depth 3 picks the direct children of Party, as Invoice is at 0, the customer party at 1 and
    // Party at 2. The record still holds a full address, so its absence comes from the mode.
    for (const auto& e : d.elements)
      if (e.path.starts_with("Invoice/AccountingCustomerParty/Party/") && e.depth == 3)
        children.push_back(e.name);
    EXPECT_EQ(children, (std::vector<std::string>{"PartyTaxScheme", "PartyLegalEntity"}));
  }
  {
    // The description is written unchanged, blanks included.
    UblInvoiceInput in = einvoice::testing::standard_credit_note();
    in.description = "   ";
    EXPECT_EQ(parsed(in).text("Item/Name"), "   ");
  }
}

TEST(UblInvoice, RefusesTextsThatXmlCannotHold) {
  // In order: three control characters that XML 1.0 forbids, the noncharacter U+FFFE, a byte that
  // never occurs in UTF-8, and a two-byte sequence cut after its first byte. A hex escape takes in
  // every hex digit that follows it, so the letter after one must lie outside a to f, as z does.
  for (const char* name : {"a\x01z", "a\x0Bz", "a\x1Fz", "a\xEF\xBF\xBEz", "a\xFFz", "a\xC3"}) {
    UblInvoiceInput in = einvoice::testing::standard_credit_note();
    in.buyer["name"] = std::string(name);
    EXPECT_EQ(error_of(in), kXmlForbiddenCharacters);
  }
  UblInvoiceInput in = einvoice::testing::standard_credit_note();
  // The explicit length keeps the NUL in the string; built from the literal alone it would end
  // after "CN" and be accepted.
  in.invoice_number = std::string("CN\0", 3);
  EXPECT_EQ(error_of(in), kXmlForbiddenCharacters);
}

// Double quotes are escaped only in attributes, which are delimited by them, and apostrophes
// nowhere. Tab, line feed and carriage return become character references in attributes, because a
// parser would otherwise turn them into spaces. U+FFFD is the last allowed character before the
// forbidden U+FFFE and U+FFFF, and it passes unchanged.
TEST(XmlSerializer, EscapesOnlyWhatEachPlaceNeeds) {
  const struct {
    std::string text;
    std::string value;  // of an attribute
    std::string written_text;
    std::string written_value;
  } cases[] = {
      {"a&b<c>d\"e'", "a&b<c>d\"e'", "a&amp;b&lt;c&gt;d\"e'", "a&amp;b&lt;c&gt;d&quot;e'"},
      {"t\tn\nr\r", "t\tn\nr\r", "t\tn\nr\r", "t&#09;n&#10;r&#13;"},
      {"مؤسسة 😀 \xEF\xBF\xBD", "ع", "مؤسسة 😀 \xEF\xBF\xBD", "ع"},
      {"  ", "", "  ", ""},
  };
  // The empty prefix declares the default namespace, so R is written bare and T, in urn:p, as p:T.
  // The expected text also fixes the two-space indent and the absence of a line break after the
  // root.
  const XmlNamespace ns[] = {{"", "urn:x"}, {"p", "urn:p"}};
  for (const auto& c : cases) {
    XmlElement root;
    root.ns = "urn:x";
    root.tag = "R";
    zatca_add(root, "urn:p", "T", c.text, {{"k", c.value}});
    EXPECT_EQ(serialize_xml(root, ns),
              "<?xml version='1.0' encoding='utf-8'?>\n<R xmlns=\"urn:x\" xmlns:p=\"urn:p\">\n  <p:T k=\"" +
                  c.written_value + "\">" + c.written_text + "</p:T>\n</R>");
  }
  // After three control characters and U+FFFF come UTF-8 faults: an encoded surrogate, an overlong
  // form of "/", U+110000, which is one past the last code point, and a three-byte sequence cut
  // short.
  for (const std::string& bad :
       {std::string("\0", 1), std::string("\x08"), std::string("\x0C"), std::string("\xEF\xBF\xBF"),
        std::string("\xED\xA0\x80"), std::string("\xC0\xAF"), std::string("\xF4\x90\x80\x80"),
        std::string("\xE2\x82")}) {
    XmlElement root;
    root.ns = "urn:x";
    root.tag = "R";
    zatca_add(root, "urn:x", "T", std::nullopt, {{"k", bad}});
    EXPECT_THROW(serialize_xml(root, ns), ValueError);
    // The attribute is removed before the same bytes go into the text, so the second refusal can
    // only come from the text.
    root.children.front().attrib.clear();
    root.children.front().text = bad;
    EXPECT_THROW(serialize_xml(root, ns), ValueError);
  }
}

// The text is sized before it is written: escapes beyond that size, and names of namespaces that
// are equal copies rather than the declared constants, give the same document.
TEST(XmlSerializer, WritesEscapesPastItsSizeAndNamespacesGivenAsCopies) {
  // Joined at run time, so its characters lie elsewhere than those of the "urn:p" in ns, and a
  // lookup that compared only addresses would not find the prefix.
  const std::string uri = std::string("urn:") + "p";
  const XmlNamespace ns[] = {{"", "urn:x"}, {"p", "urn:p"}};
  XmlElement root;
  root.ns = "urn:x";
  root.tag = "R";
  std::string expected = "<?xml version='1.0' encoding='utf-8'?>\n<R xmlns=\"urn:x\" xmlns:p=\"urn:p\">";
  for (int i = 0; i < 50; ++i) {
    // 40 ampersands grow to 200 bytes and 20 quotes to 120, so each element's 60 characters become
    // 320. Over 50 elements that is 16000 bytes from 3000.
    zatca_add(root, uri, "T", std::string(40, '&'), {{"k", std::string(20, '"')}});
    std::string text, value;
    for (int k = 0; k < 40; ++k) text += "&amp;";
    for (int k = 0; k < 20; ++k) value += "&quot;";
    expected += "\n  <p:T k=\"" + value + "\">" + text + "</p:T>";
  }
  expected += "\n</R>";
  EXPECT_EQ(serialize_xml(root, ns), expected);
}

// A tree in an arena writes what the same tree in plain memory writes: one that outgrows the
// arena's first block, the next one in the block kept from it, and one built while another arena
// of the thread is alive.
TEST(XmlSerializer, TreesInArenasWriteTheSameAsInPlainMemory) {
  const XmlNamespace ns[] = {{"", "urn:x"}};
  const auto fill = [](XmlElement& root, int lines) {
    root.ns = "urn:x";
    root.tag = "R";
    for (int i = 0; i < lines; ++i) {
      // The reference to the new line is used before the next one is added to root, so it need not
      // stay valid while the list of children grows.
      XmlElement& line = zatca_add(root, "urn:x", "L", std::nullopt, {{"n", std::to_string(i)}});
      zatca_add(line, "urn:x", "T", "صيانة وحدة رقم " + std::to_string(i) + std::string(40, 'x'));
    }
  };
  XmlElement plain;
  fill(plain, 2000);
  const std::string expected = serialize_xml(plain, ns);
  for (int round = 0; round < 2; ++round) {
    XmlArena arena;
    // Declared after its arena and therefore destroyed before it, while the memory the tree uses
    // still exists. The inner pair keeps the same order.
    XmlElement root{&arena};
    fill(root, 2000);
    {
      XmlArena inner;
      XmlElement other{&inner};
      fill(other, 2000);
      EXPECT_EQ(serialize_xml(other, ns), expected) << round;
    }
    // The outer tree is written only after the inner arena has gone, which shows that ending one
    // arena leaves the other's tree intact.
    EXPECT_EQ(serialize_xml(root, ns), expected) << round;
  }
}

// The document order of the invoice: depth, prefix, name and when the element is there.
enum class When { Always, Reference, Note, Party };
// One expected element. A row marked Party is no element but the place where the party table is
// inserted, so its depth and names are unused.
struct Row {
  int depth;
  const char* prefix;
  const char* name;
  When when = When::Always;
};
// Elements in the order of their start tags, with depth counted from Invoice at 0. An element
// added to the builder or moved in it needs the same change here. The table describes an invoice
// with a single line.
const Row kInvoiceRows[] = {
    {1, "cbc", "ProfileID"},
    {1, "cbc", "ID"},
    {1, "cbc", "UUID"},
    {1, "cbc", "IssueDate"},
    {1, "cbc", "IssueTime"},
    {1, "cbc", "InvoiceTypeCode"},
    {1, "cbc", "DocumentCurrencyCode"},
    {1, "cbc", "TaxCurrencyCode"},
    {1, "cac", "BillingReference", When::Reference},
    {2, "cac", "InvoiceDocumentReference", When::Reference},
    {3, "cbc", "ID", When::Reference},
    {1, "cac", "AdditionalDocumentReference"},
    {2, "cbc", "ID"},
    {2, "cbc", "UUID"},
    {1, "cac", "AdditionalDocumentReference"},
    {2, "cbc", "ID"},
    {2, "cac", "Attachment"},
    {3, "cbc", "EmbeddedDocumentBinaryObject"},
    {1, "cac", "AdditionalDocumentReference"},
    {2, "cbc", "ID"},
    {2, "cac", "Attachment"},
    {3, "cbc", "EmbeddedDocumentBinaryObject"},
    {1, "cac", "Signature"},
    {2, "cbc", "ID"},
    {2, "cbc", "SignatureMethod"},
    {1, "cac", "AccountingSupplierParty"},
    {0, "", "", When::Party},
    {1, "cac", "AccountingCustomerParty"},
    {0, "", "", When::Party},
    {1, "cac", "Delivery"},
    {2, "cbc", "ActualDeliveryDate"},
    {1, "cac", "PaymentMeans"},
    {2, "cbc", "PaymentMeansCode"},
    {2, "cbc", "InstructionNote", When::Note},
    {1, "cac", "TaxTotal"},
    {2, "cbc", "TaxAmount"},
    {1, "cac", "TaxTotal"},
    {2, "cbc", "TaxAmount"},
    {2, "cac", "TaxSubtotal"},
    {3, "cbc", "TaxableAmount"},
    {3, "cbc", "TaxAmount"},
    {3, "cac", "TaxCategory"},
    {4, "cbc", "ID"},
    {4, "cbc", "Percent"},
    {4, "cac", "TaxScheme"},
    {5, "cbc", "ID"},
    {1, "cac", "LegalMonetaryTotal"},
    {2, "cbc", "LineExtensionAmount"},
    {2, "cbc", "TaxExclusiveAmount"},
    {2, "cbc", "TaxInclusiveAmount"},
    {2, "cbc", "AllowanceTotalAmount"},
    {2, "cbc", "ChargeTotalAmount"},
    {2, "cbc", "PrepaidAmount"},
    {2, "cbc", "PayableAmount"},
    {1, "cac", "InvoiceLine"},
    {2, "cbc", "ID"},
    {2, "cbc", "InvoicedQuantity"},
    {2, "cbc", "LineExtensionAmount"},
    {2, "cac", "TaxTotal"},
    {3, "cbc", "TaxAmount"},
    {3, "cbc", "RoundingAmount"},
    {2, "cac", "Item"},
    {3, "cbc", "Name"},
    {3, "cac", "ClassifiedTaxCategory"},
    {4, "cbc", "ID"},
    {4, "cbc", "Percent"},
    {4, "cac", "TaxScheme"},
    {5, "cbc", "ID"},
    {2, "cac", "Price"},
    {3, "cbc", "PriceAmount"},
};
// Parties of records with every field filled: the seller's identification, an address for the
// seller and for a standard buyer, and a tax scheme for both (both have VAT numbers).
enum class PartyWhen { Always, SellerOnly, Address };
// As Row, but with conditions that depend on which party is being written and on the mode.
struct PartyRow {
  int depth;
  const char* prefix;
  const char* name;
  PartyWhen when = PartyWhen::Always;
};
// Depths are already those of the full document, starting at 2 because Party lies under a row of
// depth 1. The seller uses all 19 rows, a standard buyer 17 and a simplified buyer 7.
const PartyRow kPartyRows[] = {
    {2, "cac", "Party"},
    {3, "cac", "PartyIdentification", PartyWhen::SellerOnly},
    {4, "cbc", "ID", PartyWhen::SellerOnly},
    {3, "cac", "PostalAddress", PartyWhen::Address},
    {4, "cbc", "StreetName", PartyWhen::Address},
    {4, "cbc", "BuildingNumber", PartyWhen::Address},
    {4, "cbc", "PlotIdentification", PartyWhen::Address},
    {4, "cbc", "CitySubdivisionName", PartyWhen::Address},
    {4, "cbc", "CityName", PartyWhen::Address},
    {4, "cbc", "PostalZone", PartyWhen::Address},
    {4, "cbc", "CountrySubentity", PartyWhen::Address},
    {4, "cac", "Country", PartyWhen::Address},
    {5, "cbc", "IdentificationCode", PartyWhen::Address},
    {3, "cac", "PartyTaxScheme"},
    {4, "cbc", "CompanyID"},
    {4, "cac", "TaxScheme"},
    {5, "cbc", "ID"},
    {3, "cac", "PartyLegalEntity"},
    {4, "cbc", "RegistrationName"},
};

using Sequence = std::vector<std::tuple<std::string, std::string, int>>;

// Flattens both tables into (namespace, name, depth) entries, the form in which the parsed
// elements are compared. Rows whose condition does not hold are skipped, and each Party row is
// replaced by the party rows that apply.
Sequence expected_sequence(bool reference, bool note, bool standard) {
  const auto uri = [](std::string_view prefix) -> std::string {
    return prefix == "cac" ? einvoice::ZATCA_CAC_NS : einvoice::ZATCA_CBC_NS;
  };
  Sequence out{{einvoice::ZATCA_UBL_NS, "Invoice", 0}};
  int party = 0;
  for (const Row& r : kInvoiceRows) {
    if ((r.when == When::Reference && !reference) || (r.when == When::Note && !note)) continue;
    if (r.when != When::Party) {
      out.emplace_back(uri(r.prefix), r.name, r.depth);
      continue;
    }
    // The first Party row met is the seller's and the second the buyer's, so this relies on the
    // supplier row coming before the customer row in the table.
    const bool seller = party++ == 0;
    for (const PartyRow& p : kPartyRows) {
      if (p.when == PartyWhen::SellerOnly && !seller) continue;
      if (p.when == PartyWhen::Address && !seller && !standard) continue;
      out.emplace_back(uri(p.prefix), p.name, p.depth);
    }
  }
  return out;
}

TEST(UblInvoice, ParserSeesTheSchemaOrderForEveryDocumentType) {
  for (const char* mode : {"standard", "simplified"}) {
    for (const char* kind : {"invoice", "credit", "debit"}) {
      SCOPED_TRACE(std::string(mode) + "/" + kind);
      UblInvoiceInput in = einvoice::testing::standard_credit_note();
      in.mode = mode;
      in.kind = kind;
      // The builder writes a billing reference whenever one is given, whatever the kind, so the
      // plain invoice must drop the one it took from the credit note.
      if (std::string(kind) == "invoice") in.reference.reset();
      const ParsedDocument d = parsed(in);
      Sequence seen;
      for (const auto& e : d.elements) seen.emplace_back(e.ns, e.name, e.depth);
      // Comparing whole sequences catches a missing, extra or misplaced element at once. The
      // parser reports namespace URIs, so the prefixes used in the text play no part here.
      // Reference and note share one condition because in these inputs both are present exactly
      // for credit and debit.
      EXPECT_EQ(seen, expected_sequence(std::string(kind) != "invoice", std::string(kind) != "invoice",
                                        std::string(mode) == "standard"));
    }
  }
}

}  // namespace
}  // namespace tavek::einvoice::detail
