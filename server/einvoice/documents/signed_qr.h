#pragma once
// The current nine-tag QR of a signed simplified invoice. The SDK writes an older layout of the
// cryptographic tags; the authority now reads tag 7 as the document's signature value, tag 8 as the
// signing certificate's public key and tag 9 as the signature on that certificate. The QR is
// rebuilt from the signed document's own values and put in place of the old text without touching
// any other byte, so the SDK's signature stays valid.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "server/einvoice/toolchain/toolchain_settings.h"

namespace tavek::einvoice {

inline constexpr const char* kXmlDsigNs = "http://www.w3.org/2000/09/xmldsig#";

struct SignedQr {
  std::string qr;  // Base64 of the nine records
  Json meta;       // profile, chars, tag7SignatureChars, tag8PublicKeyBytes,
                   // tag9CertificateSignatureBytes, timestamp
};

// Reads seller, VAT number, time stamp, total, tax, invoice digest, signature value and certificate
// from the signed document and encodes the nine tags. Throws ValueError
// "تعذر قراءة XML الموقع لبناء QR: " with the parser's description, "تعذر بناء QR الحالي؛ حقول مفقودة
// من XML الموقع: " with the names of every empty value, and the refusals of the public-key extraction,
// the certificate-signature reader and the encoder.
SignedQr zatca_current_qr_from_signed_xml(std::string_view xml_text, const std::string& openssl,
                                          const std::filesystem::path& work,
                                          const ToolchainSettings& settings = toolchain_settings());

namespace detail {

// The DER SubjectPublicKeyInfo of the certificate whose Base64 body is given, by two OpenSSL runs in
// work (argument vectors, raw output with standard error merged, settings.qr_openssl_timeout each).
// Its three temporary files there are gone once it returns or throws, whatever happened after the
// certificate file was written. Throws ValueError "شهادة Compliance مفقودة داخل XML الموقع" (no
// text), for a text that is not ASCII, "تعذر استخراج المفتاح العام من شهادة Compliance",
// "تعذر تحويل المفتاح العام إلى DER" and "المفتاح العام DER فارغ"; an OpenSSL that cannot be started
// or overruns its time throws std::runtime_error with the runner's text.
std::string zatca_public_key_der_from_cert(std::string_view cert_body_b64, const std::string& openssl,
                                           const std::filesystem::path& work,
                                           const ToolchainSettings& settings = toolchain_settings());

// The document with the QR text replaced inside the content of the element that holds it, blanks
// around it kept, every other byte unchanged. Throws ValueError "QR الحالي غير موجود داخل XML الموقع"
// when the document has no QR or does not parse, and "تعذر تحديد QR داخل XML الموقع" when the
// element's raw content is not the QR text itself (written with a reference, say).
std::string zatca_replace_qr_preserve_signed_xml(std::string_view xml_text, const std::string& new_qr);

}  // namespace detail
}  // namespace tavek::einvoice
