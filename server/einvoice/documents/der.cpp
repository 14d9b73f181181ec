/*
 * Gets the signature out of a certificate by narrowing its text step by step: the Base64 is
 * stripped of white space and tested strictly, then decoded, then the outer element must fill the
 * decoded bytes exactly, and its children are walked to the last one. The element reader returns
 * offsets relative to the view it was given, so the walk passes the outer content and feeds each
 * end back in as the next start.
 */
#include "server/einvoice/documents/der.h"

#include "base/encoding.h"
#include "base/errors.h"

namespace tavek::einvoice {

namespace {

bool in_alphabet(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
         ch == '/';
}

bool is_space(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
}

}  // namespace

DerElement detail::zatca_der_read_tlv(std::string_view data, std::size_t offset) {
  const std::size_t size = data.size();
  std::size_t i = offset;
  if (i >= size) throw ValueError("DER ناقص");
  DerElement e;
  e.tag = static_cast<std::uint8_t>(data[i]);
  ++i;
  if (i >= size) throw ValueError("DER length ناقص");
  const auto first = static_cast<std::uint8_t>(data[i]);
  ++i;
  std::uint64_t length = first;
  if (first >= 0x80) {
    const std::size_t n = first & 0x7Fu;
    // Subtracting is sound because i is at most size here. For the bytes 30 82 01 0A, first is
    // 0x82, so n is 2, the loop gives 0x010A = 266, and the content starts at offset 4.
    if (n == 0 || n > 4 || n > size - i) throw ValueError("DER length غير صالح");
    length = 0;
    for (std::size_t k = 0; k < n; ++k) length = (length << 8) | static_cast<std::uint8_t>(data[i + k]);
    i += n;
  }
  // Compared before adding, so that no length can carry the end past the data.
  if (length > size - i) throw ValueError("DER value ناقص");
  e.end = i + static_cast<std::size_t>(length);
  e.value.assign(data.substr(i, static_cast<std::size_t>(length)));
  return e;
}

std::optional<std::string> detail::base64_fault(std::string_view text) {
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '=') {
      ++pad;
      continue;
    }
    if (!in_alphabet(ch)) {
      return "byte " + std::to_string(static_cast<unsigned char>(ch)) + " at position " + std::to_string(i) +
             " is outside the Base64 alphabet";
    }
    // Data straight after padding ends the scan, so the pad characters counted so far are adjacent
    // and i - pad is the first of them. For "QQ=A" that is 3 - 1 = 2.
    if (pad > 0) return "padding at position " + std::to_string(i - pad) + " stands before data";
  }
  if (text.size() % 4 != 0) {
    return "the last group holds " + std::to_string(text.size() % 4) + " of 4 characters";
  }
  if (pad > 2) return "more than two padding characters";
  return std::nullopt;
}

std::string zatca_certificate_signature_der(const std::optional<std::string>& cert_body_b64) {
  std::string body;
  for (char ch : cert_body_b64.value_or("")) {
    if (!is_space(ch)) body.push_back(ch);
  }
  if (const auto fault = detail::base64_fault(body))
    throw ValueError("شهادة Compliance داخل XML غير صالحة: " + *fault);
  const std::optional<std::string> der = encoding::base64_decode(body);
  if (!der) throw ValueError("شهادة Compliance داخل XML غير صالحة: the text does not decode");

  const DerElement outer = detail::zatca_der_read_tlv(*der, 0);
  if (outer.tag != 0x30 || outer.end != der->size()) throw ValueError("بنية شهادة Compliance DER غير صالحة");
  std::size_t count = 0;
  DerElement last;
  // Each element takes at least its tag and length bytes, so at grows on every turn and the loop
  // ends.
  for (std::size_t at = 0; at < outer.value.size();) {
    last = detail::zatca_der_read_tlv(outer.value, at);
    at = last.end;
    ++count;
  }
  // An X.509 certificate is the signed body, the algorithm and the signature, in that order, so
  // the signature is the last child.
  if (count < 3 || last.tag != 0x03 || last.value.empty()) {
    throw ValueError("تعذر استخراج توقيع شهادة Compliance");
  }
  // The first content byte of a BIT STRING counts the unused bits at its end. A signature is whole
  // bytes, so only 0 is accepted, and that byte is cut off below.
  if (last.value.front() != '\0') throw ValueError("X.509 signature BIT STRING غير مدعوم");
  if (last.value.size() == 1) throw ValueError("توقيع شهادة Compliance فارغ");
  return last.value.substr(1);
}

}  // namespace tavek::einvoice
