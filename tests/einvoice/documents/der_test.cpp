#include "server/einvoice/documents/der.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <string>

#include "base/encoding.h"
#include "base/errors.h"
#include "tests/support/refusal.h"

namespace tavek::einvoice::detail {
namespace {

using tavek::testing::message_of;

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST(DerReadTlv, Readings) {
  const struct {
    std::string data;
    std::size_t offset;
    int tag;
    std::string value;
    std::size_t end;
  } cases[] = {
      {bytes({0x30, 0x03, 0x02, 0x01, 0x05}), 0, 0x30, bytes({0x02, 0x01, 0x05}), 5},
      {bytes({0x04, 0x81, 0x02, 0xAA, 0xBB}), 0, 0x04, bytes({0xAA, 0xBB}), 5},
      {bytes({0x05, 0x00}), 0, 0x05, "", 2},
      {bytes({0x30, 0x03, 0x02, 0x01, 0x05}), 2, 0x02, bytes({0x05}), 5},
      // Longer length forms than needed are read as well.
      {bytes({0x04, 0x82, 0x00, 0x01, 0x7F}), 0, 0x04, bytes({0x7F}), 5},
  };
  for (const auto& c : cases) {
    const DerElement e = zatca_der_read_tlv(c.data, c.offset);
    EXPECT_EQ(e.tag, c.tag);
    EXPECT_EQ(e.value, c.value);
    EXPECT_EQ(e.end, c.end);
  }
}

TEST(DerReadTlv, Refusals) {
  const struct {
    std::string data;
    std::size_t offset;
    const char* message;
  } cases[] = {
      {"", 0, "DER ناقص"},
      {bytes({0x05, 0x00}), 2, "DER ناقص"},
      {bytes({0x05, 0x00}), 7, "DER ناقص"},
      {bytes({0x30}), 0, "DER length ناقص"},
      {bytes({0x04, 0x80, 0x00}), 0, "DER length غير صالح"},
      {bytes({0x04, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}), 0, "DER length غير صالح"},
      {bytes({0x04, 0x82, 0x01}), 0, "DER length غير صالح"},
      {bytes({0x04, 0x03, 0x01, 0x02}), 0, "DER value ناقص"},
      // The largest four-byte length cannot wrap the end around.
      {bytes({0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}), 0, "DER value ناقص"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { zatca_der_read_tlv(c.data, c.offset); }), c.message)
        << encoding::hex_encode(c.data) << " at " << c.offset;
  }
}

// A self-signed certificate made with the OpenSSL library, and the signature it reports.
struct MadeCertificate {
  std::string der;
  std::string signature;
};

MadeCertificate make_certificate(bool rsa) {
  EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("prime256v1");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("t"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  EXPECT_GT(X509_sign(x, key, EVP_sha256()), 0);
  MadeCertificate out;
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  out.der.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  out.signature.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)),
                       static_cast<std::size_t>(ASN1_STRING_length(sig)));
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

TEST(CertificateSignature, TheLibrarysSignatureBytes) {
  for (bool rsa : {false, true}) {
    const MadeCertificate c = make_certificate(rsa);
    const std::string b64 = encoding::base64_encode(c.der);
    EXPECT_EQ(zatca_certificate_signature_der(b64), c.signature) << rsa;
    EXPECT_EQ(zatca_certificate_signature_der(b64).size(), rsa ? 256u : c.signature.size());
    // Line breaks and blanks anywhere are not part of the body.
    std::string broken;
    for (std::size_t i = 0; i < b64.size(); ++i) {
      broken += b64[i];
      if (i % 64 == 63) broken += "\r\n";
      if (i % 50 == 7) broken += " \t";
    }
    EXPECT_EQ(zatca_certificate_signature_der(broken), c.signature) << rsa;
  }
}

TEST(CertificateSignature, Refusals) {
  const MadeCertificate ec = make_certificate(false);
  const std::string b64 = encoding::base64_encode(ec.der);
  const auto wrap = [](const std::string& content) {
    return encoding::base64_encode(bytes({0x30, static_cast<int>(content.size())}) + content);
  };
  const std::string body = bytes({0x30, 0x00}), algorithm = bytes({0x30, 0x00});
  const char* const kInvalidStart = "شهادة Compliance داخل XML غير صالحة: ";
  const struct {
    const char* name;
    std::optional<std::string> text;
    std::string message;  // a prefix for the Base64 faults
  } cases[] = {
      {"armour lines", "-----BEGIN CERTIFICATE-----\n" + b64 + "\n-----END CERTIFICATE-----", kInvalidStart},
      {"padding inside", "QQ==QUFB", kInvalidStart},
      {"an incomplete group", "QUFBQ", kInvalidStart},
      {"empty", "", "DER ناقص"},
      {"none", std::nullopt, "DER ناقص"},
      {"blanks only", " \n\t", "DER ناقص"},
      {"an extra byte", encoding::base64_encode(ec.der + "x"), "بنية شهادة Compliance DER غير صالحة"},
      {"no SEQUENCE", encoding::base64_encode(bytes({0x31, 0x00})), "بنية شهادة Compliance DER غير صالحة"},
      {"two children", wrap(body + bytes({0x03, 0x02, 0x00, 0x01})), "تعذر استخراج توقيع شهادة Compliance"},
      {"an empty BIT STRING", wrap(body + algorithm + bytes({0x03, 0x00})),
       "تعذر استخراج توقيع شهادة Compliance"},
      {"last child no BIT STRING", wrap(body + algorithm + bytes({0x04, 0x01, 0x00})),
       "تعذر استخراج توقيع شهادة Compliance"},
      {"unused bits", wrap(body + algorithm + bytes({0x03, 0x02, 0x01, 0xAA})),
       "X.509 signature BIT STRING غير مدعوم"},
      {"only the unused-bits byte", wrap(body + algorithm + bytes({0x03, 0x01, 0x00})),
       "توقيع شهادة Compliance فارغ"},
      {"a child running past its parent", wrap(body + algorithm + bytes({0x03, 0x05, 0x00})),
       "DER value ناقص"},
  };
  for (const auto& c : cases) {
    const std::string m = message_of([&] { zatca_certificate_signature_der(c.text); });
    EXPECT_EQ(m.substr(0, c.message.size()), c.message) << c.name << ": " << m;
    EXPECT_FALSE(m.empty()) << c.name;
  }
  // With five children the last one is taken.
  EXPECT_EQ(zatca_certificate_signature_der(
                wrap(body + algorithm + body + algorithm + bytes({0x03, 0x03, 0x00, 0xAB, 0xCD}))),
            bytes({0xAB, 0xCD}));
}

}  // namespace
}  // namespace tavek::einvoice::detail
