// Identity fields of certificates made by the openssl command line, read from their tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "platform/process.h"
#include "server/einvoice/credentials/certificates.h"

namespace tavek::einvoice {
namespace {

// A self-signed certificate with the subject and, when given, a directory name in the subject
// alternative name made of alt_lines; the token is Base64 of its PEM text, or of its DER's Base64.
std::string token_for(const files::TempDir& dir, const std::string& subject, const std::string& alt_lines,
                      bool der = false) {
  std::string cnf = "[req]\ndistinguished_name = dn\n[dn]\n[ext]\nbasicConstraints = CA:FALSE\n";
  if (!alt_lines.empty()) cnf += "subjectAltName = dirName:alt\n[alt]\n" + alt_lines;
  files::write_in_place(dir / "c.cnf", cnf);
  platform::RunOptions o;
  o.argv = {
      "openssl", "req",     "-x509",   "-newkey", "ec",          "-pkeyopt", "ec_paramgen_curve:prime256v1",
      "-nodes",  "-keyout", "k.pem",   "-out",    "c.pem",       "-days",    "30",
      "-subj",   subject,   "-config", "c.cnf",   "-extensions", "ext",      "-utf8"};
  o.cwd = dir.path();
  o.merge_output = true;
  o.timeout_seconds = 60;
  const auto r = platform::run(o);
  EXPECT_TRUE(r.ok()) << r.out << r.start_error;
  const std::string pem = files::read(dir / "c.pem").value_or("");
  if (!der) return encoding::base64_encode(pem);
  // The DER's Base64 is the PEM text without its marker lines.
  std::string body;
  for (std::size_t i = 0; i < pem.size();) {
    const std::size_t end = std::min(pem.find('\n', i), pem.size());
    const std::string line = pem.substr(i, end - i);
    if (line.rfind("-----", 0) != 0) body += line + "\n";
    i = end + 1;
  }
  return encoding::base64_encode(body);
}

TEST(CertificateIdentity, FromCertificatesMadeByOpenssl) {
  if (!platform::find_on_path("openssl")) GTEST_SKIP() << "openssl is not installed";
  struct Case {
    const char* name;
    std::string subject;
    std::string alt;
    bool der;
    Json expected;  // vatNumber, commonName, organizationName, organizationUnit
  } cases[] = {
      {"UID in the subject",
       "/CN=EGS-1/O=شركة الصيانة/OU=Riyadh Branch/UID=310000000000003",
       "",
       false,
       {"310000000000003", "EGS-1", "شركة الصيانة", "Riyadh Branch"}},
      {"the same as Base64 of the DER's Base64",
       "/CN=EGS-1/O=Org/OU=Unit/UID=310000000000003",
       "",
       true,
       {"310000000000003", "EGS-1", "Org", "Unit"}},
      {"UID only in a directory name of the alternative names",
       "/CN=EGS-2",
       "UID = 311111111111113\n",
       false,
       {"311111111111113", "EGS-2", "", ""}},
      {"a failing UID before an organizationIdentifier",
       "/CN=EGS-3 399999999900003/UID=123/organizationIdentifier=312345678900003",
       "",
       false,
       {"312345678900003", "EGS-3 399999999900003", "", ""}},
      {"a 15-digit run in the common name",
       "/CN=TST-886431145-399999999900003",
       "",
       false,
       {"399999999900003", "TST-886431145-399999999900003", "", ""}},
      {"a 16-digit run in the common name",
       "/CN=TST-3999999999000033/UID=1234",
       "",
       false,
       {"", "TST-3999999999000033", "", ""}},
      {"a common name only in the alternative names",
       "/O=Org Only",
       "CN = From Alt\nOU = Alt Unit\n",
       false,
       {"", "From Alt", "Org Only", "Alt Unit"}},
  };
  for (const auto& c : cases) {
    files::TempDir dir;
    const CertificateIdentity id =
        zatca_certificate_identity_from_token(token_for(dir, c.subject, c.alt, c.der));
    EXPECT_EQ(Json::array({id.vatNumber, id.commonName, id.organizationName, id.organizationUnit}),
              c.expected)
        << c.name;
    EXPECT_EQ(id.source, "x509") << c.name;
  }
}

}  // namespace
}  // namespace tavek::einvoice
