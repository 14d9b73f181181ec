#pragma once
// Just enough DER to take the signature out of an X.509 certificate: one element at a time (a
// one-byte identifier, short or long length), and the certificate's outer SEQUENCE walked to its
// last child. Nothing else of the certificate is looked at.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavek::einvoice {

struct DerElement {
  std::uint8_t tag = 0;  // the identifier byte: class, constructed bit and number together
  std::string value;     // the content bytes
  std::size_t end = 0;   // just past the content: where the next element starts
};

// The signature of a certificate given as the Base64 of its DER (white space anywhere is ignored;
// none counts as empty), without the BIT STRING's unused-bits byte. Throws ValueError:
// "شهادة Compliance داخل XML غير صالحة: " and what is wrong with the Base64; the reader's messages;
// "بنية شهادة Compliance DER غير صالحة" for an outer element that is no SEQUENCE or does not end the
// bytes; "تعذر استخراج توقيع شهادة Compliance" for fewer than three children or a last child that is
// no BIT STRING or is empty; "X.509 signature BIT STRING غير مدعوم" for unused bits;
// "توقيع شهادة Compliance فارغ" for a BIT STRING holding only that byte.
std::string zatca_certificate_signature_der(const std::optional<std::string>& cert_body_b64);

namespace detail {

// The element whose identifier byte is at offset. Throws ValueError "DER ناقص" (nothing at offset),
// "DER length ناقص" (no length byte), "DER length غير صالح" (indefinite form, more than four length
// bytes, or length bytes past the end) and "DER value ناقص" (content past the end). Longer length
// forms than needed are read like any other.
DerElement zatca_der_read_tlv(std::string_view data, std::size_t offset);

// What is wrong with text as strict standard Base64 (the alphabet, "=" only closing the last group
// of four, whole groups), or no value when it is sound; "" is sound and decodes to no bytes.
std::optional<std::string> base64_fault(std::string_view text);

}  // namespace detail
}  // namespace tavek::einvoice
