/*
 * Checks the bytes of the QR payload: records of one tag byte, one length byte and the value,
 * joined and encoded as base64. The field writer turns JSON values into text first and reports an
 * over-long value as a ValueError, while the shared writer takes finished strings and throws
 * std::length_error. The five-record tests add the seller and amount formatting on top. Most
 * expectations are built with record() and compared with the decoded output, so a mismatch shows
 * in the bytes and not only in the base64.
 */
#include "server/einvoice/qr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/errors.h"

namespace tavek::einvoice::detail {
namespace {

using Fields = std::vector<std::pair<std::int64_t, Json>>;

// Compared word for word, both for the field writer and for the five-record QR, so a change to the
// message has to be made here too.
const char* const kTooLong = "أحد حقول QR يتجاوز طول TLV المسموح";

// Holds only for values up to 255 bytes: the cast keeps the low eight bits of the size, so 256
// would be written as length 0.
std::string record(int tag, const std::string& bytes) {
  return std::string(1, static_cast<char>(tag)) + static_cast<char>(bytes.size()) + bytes;
}

std::string decoded(const std::string& base64) { return encoding::base64_decode(base64).value(); }

TEST(TlvBase64, WritesRecordsBackToBack) {
  // An empty list gives an empty string, but a field with an empty value still gives its tag and a
  // zero length, so {1, "abc"}, {2, ""} is 5 + 2 = 7 bytes.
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
  // The record is 2 header bytes and 255 value bytes, 257 in all. The length is read back as
  // unsigned because 0xFF may be negative in a plain char.
  const std::string at_limit = decoded(zatca_tlv_base64({{1, std::string(255, 'x')}}));
  ASSERT_EQ(at_limit.size(), 257u);
  EXPECT_EQ(static_cast<unsigned char>(at_limit[1]), 0xFF);
  try {
    // The first field is valid, so this also shows that one over-long field fails the whole call.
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

// Each letter takes two bytes in UTF-8, so n letters make 2n bytes.
std::string arabic_letters(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "م";
  return s;
}

TEST(PhaseOneQr, SellerNameCountsUtf8Bytes) {
  // 127 letters are 254 bytes and fit; 128 letters are 256 bytes and do not, although the
  // character count is far below 255.
  EXPECT_NO_THROW(zatca_qr_1_to_5({{"name", arabic_letters(127)}}, "2025-01-01T00:00:00", 1, 0));
  try {
    zatca_qr_1_to_5({{"name", arabic_letters(128)}}, "2025-01-01T00:00:00", 1, 0);
    FAIL() << "a name of 256 bytes was written";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), kTooLong);
  }
}

TEST(PhaseOneQr, FiveRecordsFromTheSellerAndTheAmounts) {
  const Json company = {{"name", "  مؤسسة & شركاه  "}, {"vatNumber", "٣٠٠٠٠٠٠٠٠٠٠٠٠٠٣"}};
  // The name loses its outer blanks and the VAT number its Arabic-Indic digits, but a given issue
  // time is written untouched, leading blank included. Amounts get two decimals with halves
  // rounded away from zero: 15.005 gives 15.01, and -2.345 below gives -2.35.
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
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "Asia/Riyadh", 1);
  tzset();
  {
    // 11:05:09.75 UTC is 14:05:09 in Riyadh, three hours ahead; the fraction is dropped, not
    // rounded up to 10 seconds.
    clock::FixedClock fixed(1740827109.75);  // 2025-03-01T11:05:09.75Z
    for (const Json& blank : {Json(""), Json(nullptr)})
      EXPECT_EQ(decoded(zatca_qr_1_to_5(Json::object(), blank, 0, 0)),
                record(1, "") + record(2, "") + record(3, "2025-03-01T14:05:09") + record(4, "0.00") +
                    record(5, "0.00"));
  }
  // TZ belongs to the whole process, so later tests would see the change. An unset TZ is removed
  // again, not set to "", because an empty value means UTC and not the system's zone.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tavek::einvoice::detail
