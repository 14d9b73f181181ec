#pragma once
// The unsigned UBL 2.1 document of one invoice, credit note or debit note, standard or simplified,
// with its phase-one QR and digest. The element order follows the schema sequence exactly, since
// the authority's validation is order-sensitive. Nothing is read or kept but the inputs and, for a
// blank issue time, the clock, so builds may run on several threads at once.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/json_text.h"
#include "server/einvoice/documents/xml_tree.h"

namespace tavek::einvoice {

struct UblInvoiceInput {
  Json company;  // the seller's company record
  Json buyer;    // the buyer's client record
  std::string invoice_number;
  std::string invoice_uuid;
  std::int64_t icv = 0;
  std::string previous_hash;  // Base64
  std::string issue_at;       // ISO 8601 date or date-time; blank: the local time now
  std::string mode;           // "standard"; anything else is simplified
  std::string kind;           // "invoice", "credit" or "debit"; anything else is an invoice
  std::string description;
  Json base_amount;
  Json tax_rate;                  // percent
  std::optional<Json> reference;  // the corrected invoice ({"invoiceNumber": ...}); none when not set
};

struct UnsignedUblInvoice {
  std::string xml;
  std::string draftSha256;  // lower-case hex of the UTF-8 bytes of xml
  std::string qrBase64;
  double base = 0;
  double tax = 0;
  double total = 0;
  double rate = 0;
  std::string subtype;       // "0100000" or "0200000"
  std::string documentCode;  // "388", "381" or "383"

  Json to_json() const;
};

// The namespaces of the document, declared on its root in this order: the invoice namespace as the
// default, then "cac" and "cbc".
std::span<const XmlNamespace> ubl_namespaces();

// Throws ValueError "Invalid isoformat string: '<text>'" for an issue time that is not blank and
// does not read, kXmlForbiddenCharacters for a text XML cannot hold, and the QR's refusal for a QR
// field past 255 bytes.
UnsignedUblInvoice zatca_build_unsigned_xml(const UblInvoiceInput& input);

namespace detail {

// Appends the seller's (seller true) or the buyer's Party to parent and returns it. The buyer has
// a postal address only in standard mode and never a party identification.
XmlElement& zatca_party(XmlElement& parent, const Json& record, bool seller = true,
                        const std::string& mode = "standard");

}  // namespace detail
}  // namespace tavek::einvoice
