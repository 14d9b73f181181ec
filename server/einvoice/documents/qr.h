#pragma once
// The e-invoice QR text: tag-length-value records (one byte tag, one byte length, the bytes) in
// Base64. The record writer is shared by every QR form; each form keeps its own rules for empty
// values, limits and messages and checks them before it writes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "base/xml.h"

namespace tavek::einvoice {

struct TlvRecord {
  std::uint8_t tag = 0;
  std::string bytes;  // at most 255
};

// Standard Base64 of the records, written back to back; "" for none. A record of more than 255
// bytes cannot be written and throws std::length_error: callers refuse such values first.
std::string tlv_records_base64(const std::vector<TlvRecord>& records);

// The QR of an unsigned document: seller name (trimmed), seller VAT digits, the time stamp as
// given (now_iso when blank), total and VAT total as two-decimal amounts.
std::string zatca_qr_1_to_5(const Json& company, const Json& issue_at, const Json& total,
                            const Json& tax_amount);

// The QR text of an invoice document: the trimmed text of the first EmbeddedDocumentBinaryObject
// below the first AdditionalDocumentReference whose ID is "QR". "" when there is none or the text
// is no XML; never throws.
std::string zatca_extract_qr_from_xml(std::string_view xml_text);

namespace detail {

// The phase-one encoding: the tag modulo 256, a blank value as no bytes, any other value as the
// UTF-8 of its text form. A value of more than 255 bytes throws ValueError
// "أحد حقول QR يتجاوز طول TLV المسموح"; nothing is returned then.
std::string zatca_tlv_base64(const std::vector<std::pair<std::int64_t, Json>>& fields);

// One field of the phase-two encoding: the tag as the caller numbers it and the value's bytes (a
// text as its UTF-8), none for no value.
using TlvField = std::pair<std::int64_t, std::optional<std::string>>;

// The phase-two encoding: the tag's low eight bits, one length byte and the bytes, for every field in
// the caller's order. Throws ValueError "حقل QR رقم <tag> يتجاوز طول TLV المسموح" for a value past 255
// bytes and "QR المشفر أطول من حد ZATCA (700 حرف): <length>" for a text past 700 characters.
std::string zatca_tlv_binary_base64(const std::vector<TlvField>& fields);

// The element whose text zatca_extract_qr_from_xml reads; xml::kNoElement when there is none.
std::size_t zatca_qr_element(const xml::Document& doc);

}  // namespace detail
}  // namespace tavek::einvoice
