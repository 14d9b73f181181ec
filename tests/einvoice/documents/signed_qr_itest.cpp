// The current QR of a signed document: the certificate's key through the real and a fake openssl,
// and the nine tags read from a document the fake SDK signed.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "base/xml.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/documents/der.h"
#include "server/einvoice/documents/signed_qr.h"
#include "tests/einvoice/documents/signing_world.h"

namespace tavek::einvoice::detail {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::SigningKeys;

// Reads the public key through libcrypto, as an answer independent of the openssl program the code
// under test runs. The result is the DER form of the key with its algorithm, as i2d_PUBKEY writes
// it.
std::string library_public_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer itself, so it is freed with OPENSSL_free after
  // the copy. The key from X509_get0_pubkey still belongs to the certificate and is not freed
  // apart.
  const int n = i2d_PUBKEY(X509_get0_pubkey(x), &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  BIO_free(bio);
  return out;
}

// Splits a code back into tag and value pairs. The bytes 01 03 61 62 63 02 00 give (1, "abc") and
// (2, ""), with i going 0, 5, 7. Lengths go through unsigned char, since a value such as 200 would
// turn negative in a signed char.
std::vector<std::pair<int, std::string>> records(const std::string& qr) {
  const std::string raw = encoding::base64_decode(qr).value();
  std::vector<std::pair<int, std::string>> out;
  for (std::size_t i = 0; i + 2 <= raw.size();) {
    const std::size_t n = static_cast<unsigned char>(raw[i + 1]);
    // substr stops at the end of the data, so a record whose length runs past it comes out short
    // instead of throwing.
    out.emplace_back(static_cast<unsigned char>(raw[i]), raw.substr(i + 2, n));
    i += 2 + n;
  }
  return out;
}

// Gives each test its own temporary tree, with work for the files of the code under test and bin
// for the fake openssl. The signing keys are shared between tests and reached through a const
// pointer.
class SignedQrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = &SigningKeys::shared();
    fs::create_directories(work());
    fs::create_directories(bin());
  }
  fs::path work() const { return dir_ / "work"; }
  fs::path bin() const { return dir_ / "bin"; }
  ToolchainSettings settings() const {
    ToolchainSettings s;
    s.env = {{"PATH", bin().string()}};
    return s;
  }
  // Installs the fake program and sets how it behaves through a file next to it. The path returned
  // is the same each time, so a later call changes the behaviour of a program whose path a test
  // already holds.
  std::string fake_openssl(const std::string& mode) {
    const fs::path p = bin() / "openssl";
    fs::copy_file(fs::path(TAVEK_TEST_FAKES_SRC) / "openssl.sh", p, fs::copy_options::overwrite_existing);
    fs::permissions(p, fs::perms::owner_all);
    files::atomic_write(bin() / "fake-openssl-mode", mode);
    return p.string();
  }
  bool no_temporary_files() const {
    // These names have to match those the code under test writes, or the check would pass without
    // looking at the right files.
    for (const char* f : {"qr-current-cert.pem", "qr-current-pub.pem", "qr-current-pub.der"}) {
      if (fs::exists(work() / f)) return false;
    }
    return true;
  }

  // The draft signed by the fake SDK with the tenant's key and this certificate.
  std::string sdk_signed(const std::string& cert_pem, int cert_columns = 0) {
    const fs::path d = dir_ / "sdk";
    fs::create_directories(d);
    files::atomic_write(d / "cert.pem", SigningKeys::body(cert_pem));
    files::atomic_write(d / "key.pem", SigningKeys::body(keys_->key_pem));
    files::atomic_write(d / "config.json",
                        "{\"certPath\": " + json::quote((d / "cert.pem").string()) +
                            ", \"privateKeyPath\": " + json::quote((d / "key.pem").string()) + "}");
    files::atomic_write(d / "fake-sdk.json", "{\"certColumns\": " + std::to_string(cert_columns) + "}");
    files::atomic_write(d / "in.xml", zatca_build_unsigned_xml(testing::simplified_invoice()).xml);
    fs::copy_file(tavek::testing::fake_path("fatoora"), d / "fatoora", fs::copy_options::overwrite_existing);
    platform::RunOptions o;
    o.argv = {(d / "fatoora").string(), "-sign", "-qr", "-invoice", (d / "in.xml").string(), "-signedinvoice",
              (d / "out.xml").string()};
    o.env = platform::Environment{{"SDK_CONFIG", (d / "config.json").string()}};
    o.timeout_seconds = 60;
    // An EXPECT is used because ASSERT needs a function that returns void. When the run leaves no
    // output file, the caller gets empty text.
    EXPECT_TRUE(platform::run(o).ok());
    return files::read(d / "out.xml").value_or("");
  }

  // A signed document written by hand: the eight values and the references given.
  static std::string by_hand(const std::string& inner, const std::string& signature) {
    return "<Invoice xmlns=\"urn:i\" xmlns:cac=\"" + std::string(einvoice::ZATCA_CAC_NS) + "\" xmlns:cbc=\"" +
           einvoice::ZATCA_CBC_NS + "\" xmlns:ds=\"" + kXmlDsigNs + "\">" + inner + "<ds:Signature>" +
           signature + "</ds:Signature></Invoice>";
  }
  std::string full_values(
      const std::string& tax_totals = "<cac:TaxTotal><cbc:TaxAmount>5.00</cbc:TaxAmount></cac:TaxTotal>") {
    // The details matter to the tests: the outer blanks and the escaped ampersand in the name show
    // trimming and reference resolution, and 38.330 with three decimals shows that amounts are not
    // reformatted.
    return "<cbc:IssueDate>2025-03-02</cbc:IssueDate><cbc:IssueTime>08:00:00</cbc:IssueTime>"
           "<cac:AccountingSupplierParty><cac:Party><cac:PartyTaxScheme><cbc:CompanyID>399999999900003</"
           "cbc:CompanyID>"
           "</cac:PartyTaxScheme><cac:PartyLegalEntity><cbc:RegistrationName> متجر &amp; الحي "
           "</cbc:RegistrationName>"
           "</cac:PartyLegalEntity></cac:Party></cac:AccountingSupplierParty>" +
           tax_totals +
           "<cac:LegalMonetaryTotal><cbc:TaxInclusiveAmount>38.330</cbc:TaxInclusiveAmount></"
           "cac:LegalMonetaryTotal>";
  }
  // Puts a real certificate even into handwritten documents, because tags 8 and 9 are computed
  // from it.
  std::string signature_block(const std::string& references) {
    return "<ds:SignedInfo>" + references +
           "</ds:SignedInfo><ds:SignatureValue>U0lH</ds:SignatureValue>"
           "<ds:KeyInfo><ds:X509Data><ds:X509Certificate>" +
           SigningKeys::body(keys_->compliance_pem) + "</ds:X509Certificate></ds:X509Data></ds:KeyInfo>";
  }

  const SigningKeys* keys_ = nullptr;
  files::TempDir dir_{"tavek-signed-qr-"};
};

TEST_F(SignedQrTest, CertificateSignatureOfOpensslMadeCertificates) {
  for (const std::string& pem : {keys_->compliance_pem, keys_->rsa_signed_pem}) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    const ASN1_BIT_STRING* sig = nullptr;
    // The signature pointer belongs to the certificate, so its bytes are copied before X509_free.
    // They exclude the count of unused bits that starts a DER bit string.
    X509_get0_signature(&sig, nullptr, x);
    const std::string expected(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)),
                               static_cast<std::size_t>(ASN1_STRING_length(sig)));
    X509_free(x);
    BIO_free(bio);
    EXPECT_EQ(zatca_certificate_signature_der(SigningKeys::body(pem)), expected);
  }
}

TEST_F(SignedQrTest, PublicKeyThroughTheRealOpenssl) {
  for (const std::string& pem : {keys_->compliance_pem, keys_->rsa_signed_pem}) {
    const std::string body = SigningKeys::body(pem);
    EXPECT_EQ(zatca_public_key_der_from_cert(body, "/usr/bin/openssl", work(), settings()),
              library_public_key(pem));
    EXPECT_TRUE(no_temporary_files());
  }
  // A body that is no certificate: the first run fails.
  EXPECT_EQ(
      message_of([&] { zatca_public_key_der_from_cert("AAAA", "/usr/bin/openssl", work(), settings()); }),
      "تعذر استخراج المفتاح العام من شهادة Compliance");
  EXPECT_TRUE(no_temporary_files());
  // A blank body gets a message of its own, that the certificate is missing, instead of the
  // extraction failure above.
  for (const std::string blank : {"", " \n\t"}) {
    EXPECT_EQ(
        message_of([&] { zatca_public_key_der_from_cert(blank, "/usr/bin/openssl", work(), settings()); }),
        "شهادة Compliance مفقودة داخل XML الموقع");
  }
  EXPECT_FALSE(message_of([&] {
                 zatca_public_key_der_from_cert("QUFB\xC3\xA9", "/usr/bin/openssl", work(), settings());
               }).empty());
  EXPECT_TRUE(no_temporary_files());
}

TEST_F(SignedQrTest, PublicKeyThroughAFakeOpenssl) {
  // The certificate is cut into 64-character lines after its blanks are gone; what the first run
  // prints, warnings on standard error included, is what the second run reads.
  const std::string openssl = fake_openssl("");
  const std::string b64_64(64, 'A');
  // 64 letters give one line and no empty second one; 65 give a line of 64 and a line with B. The
  // third body has a blank, a line break and a tab that have to vanish before the cut, or the
  // lines would break elsewhere.
  const struct {
    std::string body;
    std::string lines;
  } cuts[] = {{b64_64, b64_64 + "\n"},
              {b64_64 + "B", b64_64 + "\nB\n"},
              {" " + b64_64.substr(0, 30) + "\r\n" + b64_64.substr(30) + "\tB", b64_64 + "\nB\n"}};
  for (const auto& c : cuts) {
    EXPECT_EQ(zatca_public_key_der_from_cert(c.body, openssl, work(), settings()), "DER-BYTES");
    const std::string pem = "-----BEGIN CERTIFICATE-----\n" + c.lines + "-----END CERTIFICATE-----\n";
    // The fake leaves copies of what it was given in cert-seen and pub-seen, which lets the test
    // check the input of both runs.
    EXPECT_EQ(files::read(bin() / "cert-seen"), pem);
    EXPECT_EQ(files::read(bin() / "pub-seen"), "warning: fake key\n" + pem);
    EXPECT_TRUE(no_temporary_files());
  }
  // Extracting the key and converting it to DER are two runs with separate messages, and an empty
  // DER result has a third. Temporary files must be gone after each of these failures.
  const struct {
    const char* mode;
    const char* message;
  } failures[] = {
      {"pubkey-fails", "تعذر استخراج المفتاح العام من شهادة Compliance"},
      {"pubkey-silent", "تعذر استخراج المفتاح العام من شهادة Compliance"},
      {"der-fails", "تعذر تحويل المفتاح العام إلى DER"},
      {"no-der", "تعذر تحويل المفتاح العام إلى DER"},
      {"empty-der", "المفتاح العام DER فارغ"},
  };
  for (const auto& f : failures) {
    fake_openssl(f.mode);
    EXPECT_EQ(message_of([&] { zatca_public_key_der_from_cert(b64_64, openssl, work(), settings()); }),
              f.message)
        << f.mode;
    EXPECT_TRUE(no_temporary_files()) << f.mode;
  }
  // A run past its time and a program that cannot start are internal failures, cleaned up too.
  fake_openssl("slow");
  ToolchainSettings quick = settings();
  quick.qr_openssl_timeout = 0.5;
  EXPECT_THROW(zatca_public_key_der_from_cert(b64_64, openssl, work(), quick), std::runtime_error);
  EXPECT_TRUE(no_temporary_files());
  EXPECT_THROW(zatca_public_key_der_from_cert(b64_64, (bin() / "missing").string(), work(), settings()),
               std::runtime_error);
  EXPECT_TRUE(no_temporary_files());
}

// Tag n sits at index n - 1. Tags 6 and 7 carry the digest and the signature as the text that
// stands in the XML, while tags 8 and 9 carry raw bytes. The literals for tags 1 to 5 depend on
// testing::simplified_invoice(), so a change to those values there has to be made here too.
TEST_F(SignedQrTest, NineTagsFromAnSdkSignedDocument) {
  for (int columns : {0, 64}) {
    const std::string xml = sdk_signed(keys_->compliance_pem, columns);
    ASSERT_FALSE(xml.empty());
    const SignedQr qr = zatca_current_qr_from_signed_xml(xml, "/usr/bin/openssl", work(), settings());
    const auto tags = records(qr.qr);
    ASSERT_EQ(tags.size(), 9u);
    const xml::Document d = xml::Document::parse(xml);
    const auto text_of = [&](const char* name) {
      return text::trim(d.at(d.descendant(0, {kXmlDsigNs, name})).text);
    };
    EXPECT_EQ(tags[0].second, "متجر الحي");
    EXPECT_EQ(tags[1].second, "399999999900003");
    EXPECT_EQ(tags[2].second, "2025-03-02T08:00:00");
    EXPECT_EQ(tags[3].second, "38.33");
    EXPECT_EQ(tags[4].second, "5.00");
    EXPECT_EQ(tags[5].second, text_of("DigestValue"));
    EXPECT_EQ(tags[6].second, text_of("SignatureValue"));
    EXPECT_EQ(tags[7].second, library_public_key(keys_->compliance_pem));
    EXPECT_EQ(tags[8].second, zatca_certificate_signature_der(SigningKeys::body(keys_->compliance_pem)));
    // chars counts the base64 text, while the sizes for tags 7 to 9 count the decoded values.
    const Json meta = {{"profile", "zatca_current_tags_1_9"},
                       {"chars", qr.qr.size()},
                       {"tag7SignatureChars", tags[6].second.size()},
                       {"tag8PublicKeyBytes", tags[7].second.size()},
                       {"tag9CertificateSignatureBytes", tags[8].second.size()},
                       {"timestamp", "2025-03-02T08:00:00"}};
    EXPECT_EQ(qr.meta, meta);
    EXPECT_TRUE(no_temporary_files());
  }
  // A certificate signed with RSA-2048 carries a 256-byte signature: more than one record holds.
  EXPECT_EQ(message_of([&] {
              zatca_current_qr_from_signed_xml(sdk_signed(keys_->rsa_signed_pem), "/usr/bin/openssl", work(),
                                               settings());
            }),
            "حقل QR رقم 9 يتجاوز طول TLV المسموح");
}

// A reference counts when its Id is invoiceSignedData or when its URI is absent or empty; URI #p
// without that Id does not. The first one with a digest that is not blank wins. In the last row
// the empty URI qualifies but its digest is two blanks, so D5 is taken, trimmed.
TEST_F(SignedQrTest, TheInvoiceDigestOfTheFirstQualifyingReference) {
  const std::string digest = "<ds:DigestMethod/><ds:DigestValue>";
  const auto ref = [&](const std::string& attrs, const std::string& value) {
    return "<ds:Reference" + attrs + ">" + digest + value + "</ds:DigestValue></ds:Reference>";
  };
  const struct {
    const char* name;
    std::string references;
    std::string tag6;
  } cases[] = {
      {"no URI qualifies", ref(" Id=\"a\" URI=\"#p\"", "P") + ref("", "D1"), "D1"},
      {"an empty URI qualifies", ref(" URI=\"#p\"", "P") + ref(" URI=\"\"", "D2"), "D2"},
      {"the Id qualifies whatever the URI", ref(" Id=\"invoiceSignedData\" URI=\"#x\"", "D3") + ref("", "D4"),
       "D3"},
      {"a blank digest is passed over", ref(" URI=\"\"", "  ") + ref(" Id=\"invoiceSignedData\"", " D5 "),
       "D5"},
  };
  for (const auto& c : cases) {
    const SignedQr qr = zatca_current_qr_from_signed_xml(
        by_hand(full_values(), signature_block(c.references)), "/usr/bin/openssl", work(), settings());
    const auto tags = records(qr.qr);
    ASSERT_EQ(tags.size(), 9u) << c.name;
    EXPECT_EQ(tags[5].second, c.tag6) << c.name;
    // Texts are trimmed, references resolved, amounts as written.
    EXPECT_EQ(tags[0].second, "متجر & الحي");
    EXPECT_EQ(tags[3].second, "38.330");
  }
  // The first TaxTotal that has a TaxAmount.
  const SignedQr two = zatca_current_qr_from_signed_xml(
      by_hand(
          full_values("<cac:TaxTotal><cbc:Other>1</cbc:Other></cac:TaxTotal><cac:TaxTotal><cbc:TaxAmount>7.50"
                      "</cbc:TaxAmount></cac:TaxTotal>"),
          signature_block(ref("", "D"))),
      "/usr/bin/openssl", work(), settings());
  // Index 4 is tag 5. The first TaxTotal has no TaxAmount, so the search goes on to 7.50 in the
  // second.
  EXPECT_EQ(records(two.qr)[4].second, "7.50");
}

// Names follow a fixed order and are joined by commas, so one failure lists everything absent. A
// date without a time counts as a missing timestamp, and a certificate of blanks as a missing one.
// Moving the values under cac:Other makes them missing too, so they are looked up by path and not
// by name alone, while the signature parts are still found.
TEST_F(SignedQrTest, MissingValuesAreNamedInOrder) {
  const std::string prefix = "تعذر بناء QR الحالي؛ حقول مفقودة من XML الموقع: ";
  const std::string good_ref = "<ds:Reference URI=\"\"><ds:DigestValue>D</ds:DigestValue></ds:Reference>";
  std::string no_time = full_values();
  // replace throws when find does not succeed, so a renamed IssueTime in full_values() stops the
  // test here instead of leaving the time in place.
  no_time.replace(no_time.find("<cbc:IssueTime>"),
                  std::string("<cbc:IssueTime>08:00:00</cbc:IssueTime>").size(), "");
  const struct {
    const char* name;
    std::string xml;
    std::string missing;
  } cases[] = {
      {"everything", "<Invoice/>", "seller, vat, timestamp, total, tax, hash, signature, certificate"},
      {"no issue time", by_hand(no_time, signature_block(good_ref)), "timestamp"},
      {"no qualifying reference",
       by_hand(full_values(),
               signature_block("<ds:Reference URI=\"#p\"><ds:DigestValue>D</ds:DigestValue></ds:Reference>")),
       "hash"},
      {"a blank certificate",
       by_hand(full_values(),
               "<ds:SignedInfo>" + good_ref +
                   "</ds:SignedInfo><ds:SignatureValue>S</ds:SignatureValue><ds:X509Certificate> "
                   "</ds:X509Certificate>"),
       "certificate"},
      {"values outside their path",
       by_hand("<cac:Other>" + full_values() + "</cac:Other>", signature_block(good_ref)),
       "seller, vat, timestamp, total, tax"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        message_of([&] { zatca_current_qr_from_signed_xml(c.xml, "/usr/bin/openssl", work(), settings()); }),
        prefix + c.missing)
        << c.name;
  }
  const std::string m =
      message_of([&] { zatca_current_qr_from_signed_xml("<a>", "/usr/bin/openssl", work(), settings()); });
  // For a document that cannot be read, the parser's own text with its position is appended to the
  // message; this refusal is separate from the list of missing values.
  EXPECT_EQ(m, "تعذر قراءة XML الموقع لبناء QR: no element found: line 1, column 3");
}

}  // namespace
}  // namespace tavek::einvoice::detail
