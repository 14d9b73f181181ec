// Putting the new QR text into a signed document without changing any other byte.
#include "server/einvoice/documents/signed_qr.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/errors.h"
#include "server/einvoice/constants.h"
#include "tests/support/refusal.h"

namespace tavek::einvoice::detail {
namespace {

using tavek::testing::message_of;

// Builds an invoice around a chosen QR content, swaps in a new QR text and compares the whole
// result byte for byte. The expected text comes from the same builder, so it differs from the
// input only inside the QR element. CRLF line ends, doubled spaces and mixed quotes are there
// because parsing and rewriting the XML could alter them, and the OLDQR= in the closing Note
// catches a swap that replaces the text wherever it occurs.
std::string document(const std::string& before, const std::string& object_content) {
  return "<?xml version='1.0' encoding='UTF-8'?>\r\n<Invoice xmlns=\"urn:i\"  xmlns:cac=\"" +
         std::string(einvoice::ZATCA_CAC_NS) + "\" xmlns:cbc=\"" + einvoice::ZATCA_CBC_NS + "\">\r\n" +
         before +
         "  <cac:AdditionalDocumentReference><cbc:ID>QR</cbc:ID>\r\n    <cac:Attachment>"
         "<cbc:EmbeddedDocumentBinaryObject   mimeCode='text/plain'>" +
         object_content +
         "</cbc:EmbeddedDocumentBinaryObject></cac:Attachment>\r\n"
         "  </cac:AdditionalDocumentReference>\r\n  <cbc:Note>OLDQR=</cbc:Note>\r\n</Invoice>\r\n";
}

TEST(ReplaceQr, OnlyTheQrCharactersChange) {
  const struct {
    const char* name;
    std::string before;
    std::string content;
    std::string replaced;
  } cases[] = {
      {"plain", "", "OLDQR=", "NEW+QR/9=="},
      {"blanks around the text stay", "", "\r\n   OLDQR=  \t", "\r\n   NEW+QR/9==  \t"},
      {"the same text in an earlier comment stays", "<!-- OLDQR= -->\r\n<cbc:ID>OLDQR=</cbc:ID>",
       "OLDQR=", "NEW+QR/9=="},
  };
  for (const auto& c : cases) {
    const std::string in = document(c.before, c.content);
    const std::string out = zatca_replace_qr_preserve_signed_xml(in, "NEW+QR/9==");
    EXPECT_EQ(out, document(c.before, c.replaced)) << c.name;
  }
}

// One message means that no QR value was found, the other that a value was read but can't be
// located as plain characters. In the first case &#81; is Q, so a parser reads OLDQR=, and the
// swap must refuse rather than settle for the same text in the Note. The cut at 120 bytes leaves
// the root element open.
TEST(ReplaceQr, Refusals) {
  const struct {
    const char* name;
    std::string xml;
    const char* message;
  } cases[] = {
      {"a character reference in the text", document("", "OLD&#81;R="), "تعذر تحديد QR داخل XML الموقع"},
      {"the text in a CDATA section", document("", "<![CDATA[OLDQR=]]>"), "تعذر تحديد QR داخل XML الموقع"},
      {"no QR reference", "<Invoice/>", "QR الحالي غير موجود داخل XML الموقع"},
      {"an empty QR", document("", "  "), "QR الحالي غير موجود داخل XML الموقع"},
      {"no document", document("", "OLDQR=").substr(0, 120), "QR الحالي غير موجود داخل XML الموقع"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { zatca_replace_qr_preserve_signed_xml(c.xml, "NEW"); }), c.message) << c.name;
  }
}

}  // namespace
}  // namespace tavek::einvoice::detail
