// The body sent to the authority for a prepared document.
#include "server/einvoice/documents/signing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding.h"
#include "base/errors.h"
#include "tests/support/refusal.h"

namespace tavek::einvoice::detail {
namespace {

using tavek::testing::message_of;

// Checks the request body built from a document row: the hash, the uuid and one XML in base64. The
// mode decides which XML is sent, the draft for "standard" and the signed one otherwise, and a
// missing part is refused with its own message. The rows are plain Json, so no database or SDK is
// involved.
TEST(SignedRequest, TheXmlOfTheDocumentsMode) {
  const struct {
    const char* name;
    Json row;
    Json body;
  } cases[] = {
      {"standard: the draft, even with a signed XML",
       {{"invoice_hash", "H1"},
        {"uuid", "u-1"},
        {"report_mode", "standard"},
        {"xml_draft", "<d/>"},
        {"xml_signed", "<s/>"}},
       {{"invoiceHash", "H1"}, {"uuid", "u-1"}, {"invoice", encoding::base64_encode("<d/>")}}},
      {"simplified: the signed XML, a null uuid as empty text",
       {{"invoice_hash", "H2"},
        {"uuid", nullptr},
        {"report_mode", "simplified"},
        {"xml_draft", "<d/>"},
        {"xml_signed", "<s>é</s>"}},
       {{"invoiceHash", "H2"}, {"uuid", ""}, {"invoice", encoding::base64_encode("<s>é</s>")}}},
      {"no mode reads as simplified",
       {{"invoice_hash", "H3"}, {"uuid", "u-3"}, {"report_mode", nullptr}, {"xml_signed", "<s/>"}},
       {{"invoiceHash", "H3"}, {"uuid", "u-3"}, {"invoice", encoding::base64_encode("<s/>")}}},
  };
  // The invoice is the base64 of the XML's UTF-8 bytes: "<d/>" becomes PGQvPg==, and the é in the
  // second case brings in a character of two bytes.
  for (const auto& c : cases) EXPECT_EQ(zatca_signed_request(c.row), c.body) << c.name;
}

// The first row lacks both the hash and the draft, and the hash is reported. The mode is compared
// exactly, so "Standard" isn't "standard" and its draft doesn't help. An absent field is refused
// like an empty one: the last two rows have no xml_signed at all.
TEST(SignedRequest, Refusals) {
  const struct {
    const char* name;
    Json row;
    const char* message;
  } cases[] = {
      {"no hash, before the missing XML",
       {{"invoice_hash", nullptr}, {"report_mode", "standard"}},
       "Invoice Hash غير جاهز؛ جهّز المستند عبر ZATCA SDK أولًا"},
      {"standard without its draft",
       {{"invoice_hash", "H"}, {"report_mode", "standard"}, {"xml_draft", ""}},
       "XML القياسي غير موجود"},
      {"simplified not signed",
       {{"invoice_hash", "H"}, {"report_mode", "simplified"}, {"xml_draft", "<d/>"}},
       "الفاتورة المبسطة غير موقعة عبر ZATCA SDK"},
      {"another mode takes the signed XML",
       {{"invoice_hash", "H"}, {"report_mode", "Standard"}, {"xml_draft", "<d/>"}},
       "الفاتورة المبسطة غير موقعة عبر ZATCA SDK"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of([&] { zatca_signed_request(c.row); }), c.message) << c.name;
}

}  // namespace
}  // namespace tavek::einvoice::detail
