/*
 * Packs tagged values into the TLV byte string of an invoice QR code and encodes it as Base64.
 * zatca_qr_1_to_5 gathers the five basic fields, zatca_tlv_base64 turns them into byte records,
 * and tlv_records_base64 joins and encodes those.
 */
#include "server/einvoice/qr.h"

#include <stdexcept>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/record_fields.h"

namespace tavek::einvoice {

std::string tlv_records_base64(const std::vector<TlvRecord>& records) {
  std::size_t size = 0;
  for (const TlvRecord& r : records) size += 2 + r.bytes.size();
  std::string buffer;
  buffer.reserve(size);
  for (const TlvRecord& r : records) {
    // The length is stored in a single byte, so a longer value would wrap and make a reader lose
    // its place. Tag 1 with "ABC" becomes 01 03 41 42 43.
    if (r.bytes.size() > 255) throw std::length_error("TLV value longer than 255 bytes");
    buffer.push_back(static_cast<char>(r.tag));
    buffer.push_back(static_cast<char>(static_cast<unsigned char>(r.bytes.size())));
    buffer += r.bytes;
  }
  return encoding::base64_encode(buffer);
}

namespace detail {

std::string zatca_tlv_base64(const std::vector<std::pair<std::int64_t, Json>>& fields) {
  std::vector<TlvRecord> records;
  records.reserve(fields.size());
  for (const auto& [tag, v] : fields) {
    TlvRecord r;
    // Wraps the tag into 0 to 255 for negative input too: -1 becomes 255.
    r.tag = static_cast<std::uint8_t>(((tag % 256) + 256) % 256);
    // A blank value keeps its record, with length 0.
    if (!value::is_blank(v)) r.bytes = value::text_form(v);
    if (r.bytes.size() > 255) throw ValueError("أحد حقول QR يتجاوز طول TLV المسموح");
    records.push_back(std::move(r));
  }
  return tlv_records_base64(records);
}

std::string zatca_qr_1_to_5(const Json& company, const Json& issue_at, const Json& total,
                            const Json& tax_amount) {
  // Without an issue time the current one is used, so repeated calls can give different codes.
  const Json stamp = value::is_set(issue_at) ? Json(value::text_form(issue_at)) : Json(server::now_iso());
  return zatca_tlv_base64({{1, field_text(company, "name")},
                           {2, field_digits(company, "vatNumber")},
                           {3, stamp},
                           {4, zatca_money_text(total)},
                           {5, zatca_money_text(tax_amount)}});
}

}  // namespace detail
}  // namespace tavek::einvoice
