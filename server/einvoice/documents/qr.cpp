/*
 * Turns invoice fields into QR text and finds that text again in an invoice document. Both
 * encoders build tag-and-bytes records, refuse an overlong value with their own message, and hand
 * the records to one shared writer, whose own length test is a last guard. Reading back first
 * locates the QR element, then takes its text.
 */
#include "server/einvoice/documents/qr.h"

#include <stdexcept>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/record_fields.h"

namespace tavek::einvoice {

std::string tlv_records_base64(const std::vector<TlvRecord>& records) {
  std::size_t size = 0;
  // The 2 is the tag byte and the length byte; a five-byte value thus takes seven bytes.
  for (const TlvRecord& r : records) size += 2 + r.bytes.size();
  std::string buffer;
  buffer.reserve(size);
  for (const TlvRecord& r : records) {
    // The length has one byte: 256 would be written as 0, and a reader would take the value's
    // bytes for further records.
    if (r.bytes.size() > 255) throw std::length_error("TLV value longer than 255 bytes");
    buffer.push_back(static_cast<char>(r.tag));
    buffer.push_back(static_cast<char>(static_cast<unsigned char>(r.bytes.size())));
    buffer += r.bytes;
  }
  return encoding::base64_encode(buffer);
}

std::string detail::zatca_tlv_base64(const std::vector<std::pair<std::int64_t, Json>>& fields) {
  std::vector<TlvRecord> records;
  records.reserve(fields.size());
  for (const auto& [tag, v] : fields) {
    TlvRecord r;
    // The second modulo brings negative tags into range: -1 leaves -1, then 255, while 257 becomes
    // 1.
    r.tag = static_cast<std::uint8_t>(((tag % 256) + 256) % 256);
    if (!value::is_blank(v)) r.bytes = value::text_form(v);
    if (r.bytes.size() > 255) throw ValueError("أحد حقول QR يتجاوز طول TLV المسموح");
    records.push_back(std::move(r));
  }
  return tlv_records_base64(records);
}

std::string zatca_qr_1_to_5(const Json& company, const Json& issue_at, const Json& total,
                            const Json& tax_amount) {
  const Json stamp = value::is_set(issue_at) ? Json(value::text_form(issue_at)) : Json(server::now_iso());
  return detail::zatca_tlv_base64({{1, detail::field_text(company, "name")},
                                   {2, detail::field_digits(company, "vatNumber")},
                                   {3, stamp},
                                   {4, zatca_money_text(total)},
                                   {5, zatca_money_text(tax_amount)}});
}

std::string detail::zatca_tlv_binary_base64(const std::vector<TlvField>& fields) {
  std::vector<TlvRecord> records;
  records.reserve(fields.size());
  for (const auto& [tag, value] : fields) {
    TlvRecord r;
    // Masking the unsigned form gives the same byte as the modulo in the other encoder, -1
    // included. The error message below still names the tag as the caller gave it.
    r.tag = static_cast<std::uint8_t>(static_cast<std::uint64_t>(tag) & 0xFFu);
    if (value) r.bytes = *value;
    if (r.bytes.size() > 255) {
      throw ValueError("حقل QR رقم " + std::to_string(tag) + " يتجاوز طول TLV المسموح");
    }
    records.push_back(std::move(r));
  }
  std::string qr = tlv_records_base64(records);
  // The limit counts Base64 characters, not bytes. 700 characters are 175 groups of three, so 525
  // bytes; nine fields spend 18 of them on tags and lengths, which leaves 507 for the values.
  if (qr.size() > 700) throw ValueError("QR المشفر أطول من حد ZATCA (700 حرف): " + std::to_string(qr.size()));
  return qr;
}

std::size_t detail::zatca_qr_element(const xml::Document& doc) {
  const std::vector<xml::Element>& all = doc.elements();
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (!all[i].is(ZATCA_CAC_NS, "AdditionalDocumentReference")) continue;
    const std::size_t id = doc.child(i, {ZATCA_CBC_NS, "ID"});
    // The missing child is tested first, since kNoElement is no index into the elements. A
    // reference with another ID is passed over and the search goes on.
    if (id == xml::kNoElement || text::trim(all[id].text) != "QR") continue;
    // The first QR reference decides, even when it holds no object.
    return doc.descendant(i, {ZATCA_CBC_NS, "EmbeddedDocumentBinaryObject"});
  }
  return xml::kNoElement;
}

std::string zatca_extract_qr_from_xml(std::string_view xml_text) {
  try {
    const xml::Document doc = xml::Document::parse(xml_text);
    const std::size_t at = detail::zatca_qr_element(doc);
    // A QR element with blank text gives the same empty result as a document that has none.
    return at == xml::kNoElement ? std::string() : text::trim(doc.at(at).text);
  } catch (...) {
    return "";
  }
}

}  // namespace tavek::einvoice
