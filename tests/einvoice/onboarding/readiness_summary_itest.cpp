// The readiness summary's view of a test-production credential whose certificate the test CA issued
// with the VAT number in its UID, made by the openssl command line.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "base/files.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "server/einvoice/onboarding/readiness_summary.h"
#include "tests/einvoice/onboarding/readiness_world.h"
#include "tests/support/test_ca.h"

namespace tavek::einvoice {
namespace {

// Base64 of the DER certificate's Base64, as the authority hands out its tokens.
std::string issued_token(const files::TempDir& dir, const std::string& subject) {
  const auto& ca = tavek::testing::TestCa::shared();
  // The key, request and certificate pass between the three runs as files, so each run starts in
  // dir and names them without a path. A failed run is reported with openssl's own messages, since
  // standard error is merged into the output, but it does not stop the function.
  const auto openssl = [&](std::vector<std::string> args) {
    platform::RunOptions o;
    o.argv = {"openssl"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir.path();
    o.merge_output = true;
    o.timeout_seconds = 60;
    const auto r = platform::run(o);
    EXPECT_TRUE(r.ok()) << r.out << r.start_error;
  };
  openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", "egs.key"});
  openssl({"req", "-new", "-key", "egs.key", "-subj", subject, "-utf8", "-out", "egs.csr"});
  openssl({"x509", "-req", "-in", "egs.csr", "-CA", ca.ca_file.string(), "-CAkey", ca.ca_key.string(),
           "-set_serial", "21", "-days", "30", "-sha256", "-outform", "DER", "-out", "egs.der"});
  // The inner encoding is of the DER bytes, the outer one wraps that text as a token. A missing
  // certificate file reads as empty text and gives an empty token.
  return encoding::base64_encode(encoding::base64_encode(files::read(dir / "egs.der").value_or("")));
}

class ReadinessCertificate : public testing::ReadinessWorld {};

TEST_F(ReadinessCertificate, TheCertificateVatAgainstTheCompanyInArabicIndicDigits) {
  if (!platform::find_on_path("openssl")) GTEST_SKIP() << "openssl is not installed";
  files::TempDir work("tavek-readiness-cert-");
  const std::string token = issued_token(work, "/CN=EGS-1/O=Tavek Test/UID=310122393500003");
  profile({{"production_token", platform::protect_local_secret(Json(token))},
           {"production_secret", platform::protect_local_secret(Json("secret"))}});

  Json company = valid_company();
  // The certificate's own number in Arabic-Indic digits, so a match shows that the two are
  // compared by digit value and not as raw text.
  company["vatNumber"] = "٣١٠١٢٢٣٩٣٥٠٠٠٠٣";
  set_company(tenant_, company);
  Json s = summary()["security"];
  EXPECT_EQ(s["productionSandboxCsidReady"], true);
  EXPECT_EQ(s["productionCertificateVat"], "310122393500003");
  EXPECT_EQ(s["productionCertificateVatMatchesCompany"], true);
  // Forty leading characters are enough to catch a shortened copy of the token as well as a whole
  // one.
  EXPECT_EQ(json::spaced(summary()).find(token.substr(0, 40)), std::string::npos);

  // One digit differs, the fourteenth of fifteen, 1 instead of 0. The certificate's number is
  // still reported and the match alone turns false.
  company["vatNumber"] = "310122393500013";
  set_company(tenant_, company);
  s = summary()["security"];
  EXPECT_EQ(s["productionCertificateVat"], "310122393500003");
  EXPECT_EQ(s["productionCertificateVatMatchesCompany"], false);
}

}  // namespace
}  // namespace tavek::einvoice
