/*
 * Pins the byte format of invoice QR codes: tag, length and value records packed into base64, the
 * five-field code built from a company and its amounts, and the reading of a code back out of an
 * invoice's XML. Expected results are literals or come from a small record writer of the test's
 * own, and refusals are mostly compared by message. One test changes the process time zone and has
 * to put it back.
 */
#include "server/einvoice/documents/qr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/errors.h"
#include "server/einvoice/constants.h"
#include "tests/support/refusal.h"

namespace tavek::einvoice::detail {
namespace {

using Fields = std::vector<std::pair<std::int64_t, Json>>;

const char* const kTooLong = "أحد حقول QR يتجاوز طول TLV المسموح";

// Tag and length are cut to one byte each, so the value may hold at most 255 bytes. record(1,
// "abc") gives 01 03 61 62 63, which is AQNhYmM= in base64.
std::string record(int tag, const std::string& bytes) {
  return std::string(1, static_cast<char>(tag)) + static_cast<char>(bytes.size()) + bytes;
}

std::string decoded(const std::string& base64) { return encoding::base64_decode(base64).value(); }

// Null, false and the number 0 count as blank, so tags 1, 2 and 3 become 01 00 02 00 03 00, or
// AQACAAMA. The value true is written as True with a capital letter. A list without fields gives
// empty text.
TEST(TlvBase64, WritesRecordsBackToBack) {
  const struct {
    Fields fields;
    std::string base64;
  } cases[] = {
      {{}, ""},
      {{{1, "abc"}}, "AQNhYmM="},
      {{{1, ""}}, "AQA="},
      {{{1, "abc"}, {2, ""}}, "AQNhYmMCAA=="},
      // Blank values are empty records; other values are written as their text form.
      {{{1, nullptr}, {2, false}, {3, 0}}, "AQACAAMA"},
      {{{4, 15}, {5, true}}, encoding::base64_encode(record(4, "15") + record(5, "True"))},
      // The tag is taken modulo 256.
      {{{257, "a"}, {-1, "b"}}, encoding::base64_encode(record(1, "a") + record(255, "b"))},
  };
  for (const auto& c : cases) EXPECT_EQ(zatca_tlv_base64(c.fields), c.base64) << c.base64;
}

TEST(TlvBase64, LengthByteHoldsUpTo255Bytes) {
  const std::string at_limit = decoded(zatca_tlv_base64({{1, std::string(255, 'x')}}));
  ASSERT_EQ(at_limit.size(), 257u);
  EXPECT_EQ(static_cast<unsigned char>(at_limit[1]), 0xFF);
  try {
    zatca_tlv_base64({{1, "a"}, {2, std::string(256, 'x')}});
    FAIL() << "256 bytes were written";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), kTooLong);
  }
}

TEST(TlvBase64, SharedWriterRefusesWhatItCannotWrite) {
  EXPECT_EQ(tlv_records_base64({{1, "abc"}, {2, ""}}), "AQNhYmMCAA==");
  EXPECT_THROW(tlv_records_base64({{1, std::string(256, 'x')}}), std::length_error);
}

std::string arabic_letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "م";
  return s;
}

// The letter used takes two bytes in UTF-8. So 127 letters make 254 bytes and fit the length byte,
// while 128 make 256 and do not, though the count of letters is far below 255.
TEST(PhaseOneQr, SellerNameCountsUtf8Bytes) {
  EXPECT_NO_THROW(zatca_qr_1_to_5({{"name", arabic_letters(127)}}, "2025-01-01T00:00:00", 1, 0));
  try {
    zatca_qr_1_to_5({{"name", arabic_letters(128)}}, "2025-01-01T00:00:00", 1, 0);
    FAIL() << "a name of 256 bytes was written";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), kTooLong);
  }
}

// The name is trimmed at its ends and the VAT digits become ASCII, but an issue time that is not
// blank is copied unchanged, leading blank included. Amounts get two decimals: "15.005" becomes
// 15.01, -2.345 becomes -2.35, and text that is no number becomes 0.00. A null company gives empty
// name and VAT records.
TEST(PhaseOneQr, FiveRecordsFromTheSellerAndTheAmounts) {
  const Json company = {{"name", "  مؤسسة & شركاه  "}, {"vatNumber", "٣٠٠٠٠٠٠٠٠٠٠٠٠٠٣"}};
  const std::string bytes = decoded(zatca_qr_1_to_5(company, " 2025-03-01T10:20:30+03:00", 115, "15.005"));
  const std::string expected = record(1, "مؤسسة & شركاه") + record(2, "300000000000003") +
                               record(3, " 2025-03-01T10:20:30+03:00") + record(4, "115.00") +
                               record(5, "15.01");
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(static_cast<unsigned char>(bytes[1]), 23);  // ten Arabic letters, two blanks and "&"

  // Empty values still give all five records, in order.
  EXPECT_EQ(decoded(zatca_qr_1_to_5(nullptr, "x", -2.345, "abc")),
            record(1, "") + record(2, "") + record(3, "x") + record(4, "-2.35") + record(5, "0.00"));
}

TEST(PhaseOneQr, BlankIssueTimeIsTheLocalTimeNow) {
  const char* old_tz = std::getenv("TZ");
  // The text is copied before setenv runs, because setenv may change the storage getenv pointed
  // to.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Asia/Riyadh", 1);
  tzset();
  {
    // 11:05:09.75 in UTC is 14:05:09 in Riyadh, three hours ahead; the fraction is dropped, not
    // rounded up to 10.
    clock::FixedClock fixed(1740827109.75);  // 2025-03-01T11:05:09.75Z
    for (const Json& blank : {Json(""), Json(nullptr)})
      EXPECT_EQ(decoded(zatca_qr_1_to_5(Json::object(), blank, 0, 0)),
                record(1, "") + record(2, "") + record(3, "2025-03-01T14:05:09") + record(4, "0.00") +
                    record(5, "0.00"));
  }
  // A variable that was unset is removed again, since an empty TZ would mean UTC and not the
  // system's zone.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // The C library takes up the restored TZ here; without this, later tests in the process could
  // keep Riyadh time.
  tzset();
}

// ---- Phase-two encoding --------------------------------------------------------------------------

std::string message_of(const std::vector<TlvField>& fields) {
  return tavek::testing::message_of([&] { zatca_tlv_binary_base64(fields); });
}

TEST(TlvBinaryBase64, KnownVectors) {
  EXPECT_EQ(zatca_tlv_binary_base64({}), "");
  EXPECT_EQ(zatca_tlv_binary_base64({{1, "abc"}, {2, ""}}), "AQNhYmMCAA==");
  EXPECT_EQ(zatca_tlv_binary_base64({{1, "abc"}}), "AQNhYmM=");
  EXPECT_EQ(zatca_tlv_binary_base64({{1, std::nullopt}}), "AQA=");
  // Bytes as they are, zero bytes and bytes that are no UTF-8 included.
  const std::string raw("\x00\xff\xc3(\x80", 5);
  // The explicit length 5 keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(decoded(zatca_tlv_binary_base64({{8, raw}})), record(8, raw));
}

TEST(TlvBinaryBase64, OneLengthByteUpTo255ForEveryTag) {
  for (int tag = 1; tag <= 9; ++tag) {
    // Sizes on both sides of 128 show that the length stays one plain byte and does not switch to
    // the longer form DER uses from 128 on; 200 is written as C8.
    for (std::size_t n : {127u, 128u, 200u, 255u}) {
      const std::string value(n, static_cast<char>('a' + tag));
      const std::string bytes = decoded(zatca_tlv_binary_base64({{tag, value}}));
      ASSERT_EQ(bytes.size(), n + 2) << tag << " " << n;
      EXPECT_EQ(static_cast<unsigned char>(bytes[0]), tag);
      EXPECT_EQ(static_cast<unsigned char>(bytes[1]), n) << tag << " " << n;
      EXPECT_EQ(bytes.substr(2), value);
    }
    EXPECT_EQ(message_of({{1, "ok"}, {tag, std::string(256, 'x')}}),
              "حقل QR رقم " + std::to_string(tag) + " يتجاوز طول TLV المسموح");
  }
  // The message names the tag as given; the record carries its low eight bits.
  EXPECT_EQ(message_of({{300, std::string(256, 'x')}}), "حقل QR رقم 300 يتجاوز طول TLV المسموح");
  EXPECT_EQ(decoded(zatca_tlv_binary_base64({{300, "v"}})), record(0x2C, "v"));
  // UTF-8 bytes count, not letters.
  EXPECT_EQ(message_of({{1, arabic_letters(128)}}), "حقل QR رقم 1 يتجاوز طول TLV المسموح");
}

// Two full fields take 257 bytes each and nine letters take 11, 525 in total, which base64 turns
// into 700 characters. One letter more makes 526 bytes, and padding brings the text to 704.
TEST(TlvBinaryBase64, TextOfAtMost700Characters) {
  const std::string full(255, 'x');
  EXPECT_EQ(zatca_tlv_binary_base64({{1, full}, {2, full}, {3, std::string(9, 'y')}}).size(), 700u);
  EXPECT_EQ(message_of({{1, full}, {2, full}, {3, std::string(10, 'y')}}),
            "QR المشفر أطول من حد ZATCA (700 حرف): 704");
}

// ---- Reading the QR of a document ----------------------------------------------------------------

std::string invoice(const std::string& body) {
  // Unprefixed elements in the body fall into the default namespace urn:i, which is how a row gets
  // an object outside cbc.
  return "<Invoice xmlns=\"urn:i\" xmlns:cac=\"" + std::string(einvoice::ZATCA_CAC_NS) + "\" xmlns:cbc=\"" +
         einvoice::ZATCA_CBC_NS + "\">" + body + "</Invoice>";
}

std::string reference(const std::string& id, const std::string& object =
                                                 "<cbc:EmbeddedDocumentBinaryObject "
                                                 "mimeCode=\"text/plain\">Q1</"
                                                 "cbc:EmbeddedDocumentBinaryObject>") {
  return "<cac:AdditionalDocumentReference><cbc:ID>" + id + "</cbc:ID><cac:Attachment>" + object +
         "</cac:Attachment></cac:AdditionalDocumentReference>";
}

// The ID is trimmed and compared with its letter case. The first match ends the search even when
// it holds no object, so a usable second reference is not tried and the result is empty. A
// document that cannot be parsed also gives empty text, not an exception.
TEST(ExtractQr, TheFirstQrReferenceDecides) {
  const std::string q2 = "<cbc:EmbeddedDocumentBinaryObject>\n  Q2 \n</cbc:EmbeddedDocumentBinaryObject>";
  const struct {
    const char* name;
    std::string xml;
    std::string qr;
  } cases[] = {
      {"one reference", invoice(reference("PIH", "") + reference("QR")), "Q1"},
      {"blanks around the ID and the text", invoice(reference(" QR ", q2)), "Q2"},
      {"letter case counts", invoice(reference("qr") + reference("QR", q2)), "Q2"},
      {"the first QR reference without an object", invoice(reference("QR", "") + reference("QR")), ""},
      {"two QR references", invoice(reference("QR", q2) + reference("QR")), "Q2"},
      {"no QR reference", invoice(reference("ICV")), ""},
      {"an object outside the cbc namespace",
       invoice(reference("QR", "<EmbeddedDocumentBinaryObject>X</EmbeddedDocumentBinaryObject>")), ""},
      {"a reference nested deeper", invoice("<cac:Wrap>" + reference("QR") + "</cac:Wrap>"), "Q1"},
      {"the root itself is never a reference",
       "<cac:AdditionalDocumentReference xmlns:cac=\"" + std::string(einvoice::ZATCA_CAC_NS) +
           "\" xmlns:cbc=\"" + einvoice::ZATCA_CBC_NS +
           "\"><cbc:ID>QR</cbc:ID><cbc:EmbeddedDocumentBinaryObject>R</"
           "cbc:EmbeddedDocumentBinaryObject></cac:AdditionalDocumentReference>",
       ""},
      {"a document that does not parse", invoice(reference("QR")).substr(10), ""},
      {"no text at all", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zatca_extract_qr_from_xml(c.xml), c.qr) << c.name;
}

}  // namespace
}  // namespace tavek::einvoice::detail
