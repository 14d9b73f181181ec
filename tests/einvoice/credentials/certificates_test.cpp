// Certificate text from the authority's tokens in each of their shapes.
#include "server/einvoice/credentials/certificates.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace tavek::einvoice {
namespace {

const std::string kHead = "-----BEGIN CERTIFICATE-----\n";
const std::string kFoot = "-----END CERTIFICATE-----\n";

std::string b64(const std::string& s) { return encoding::base64_encode(s); }

TEST(CertificatePem, EveryTokenShape) {
  const std::string pem = kHead + "MIIB\n" + kFoot;
  struct Case {
    const char* name;
    std::string token;
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"blank", " \n\t ", ""},
      {"broken padding", "YQ", ""},
      {"a lone padded group", "YQ=", ""},
      {"PEM with blank lines around, kept as it is", b64("\n\n" + kHead + "MIIB\n" + kFoot + "\n\n"), pem},
      {"Base64 text with CR LF breaks is wrapped anew", b64("QUJD\r\nREVG\r\n"),
       kHead + "QUJDREVG\n" + kFoot},
      {"DER bytes are encoded again", b64(std::string("\x30\x82\xff", 3)), kHead + "MIL/\n" + kFoot},
      {"spaces inside make it bytes, not Base64 text", b64("QUJD REVG"),
       kHead + b64("QUJD REVG") + "\n" + kFoot},
      {"no data at all", "!!!!", kHead + "\n" + kFoot},
      {"64 characters: one line", b64(std::string(64, 'A')), kHead + std::string(64, 'A') + "\n" + kFoot},
      {"65 characters: two lines", b64(std::string(65, 'A')), kHead + std::string(64, 'A') + "\nA\n" + kFoot},
      {"characters outside the alphabet are skipped", "  " + b64("QUJD").insert(2, "*") + "\n",
       kHead + "QUJD\n" + kFoot},
  };
  for (const auto& c : cases) EXPECT_EQ(zatca_certificate_pem_from_token(c.token), c.expected) << c.name;
}

TEST(CertificateIdentity, AnythingButACertificateIsUnreadable) {
  const Json empty = {{"vatNumber", ""},
                      {"commonName", ""},
                      {"organizationName", ""},
                      {"organizationUnit", ""},
                      {"source", "unreadable"}};
  for (const std::string& token :
       {std::string(), std::string("YQ"), b64("not a certificate"), b64(kHead + "MIIB\n" + kFoot)}) {
    EXPECT_EQ(zatca_certificate_identity_from_token(token).to_json(), empty) << token;
  }
}

}  // namespace
}  // namespace tavek::einvoice
