#pragma once
// The two documents whose expected text is kept in tests/data/ubl/, and a reader of built
// documents through libexpat, so that checks see what an XML parser sees.
#include <expat.h>

#include <map>
#include <string>
#include <vector>

#include "server/einvoice/documents/ubl_invoice.h"

namespace tavek::einvoice::testing {

// A standard credit note: a reference, an Arabic seller with "&" under the scheme " oth " with a
// dashed id, a buyer with every address field, rate 12.345.
inline UblInvoiceInput standard_credit_note() {
  UblInvoiceInput in;
  in.company = {{"name", "  مؤسسة النخبة & شركاه "},
                {"vatRegistered", true},
                {"vatNumber", "310122393500003"},
                {"zatcaSellerIdScheme", " oth "},
                {"commercialRegistration", " AB-2025-77 "},
                {"zatcaStreet", "طريق الملك فهد"},
                {"zatcaBuilding", "1234"},
                {"zatcaAdditionalNumber", "5678"},
                {"zatcaDistrict", "العليا"},
                {"zatcaPostal", "12345"},
                {"zatcaRegion", "منطقة الرياض"},
                {"zatcaCity", "الرياض"},
                {"zatcaCountry", "sa"}};
  in.buyer = {{"name", "شركة <العميل> \"المحدودة\""},
              {"buyerVat", "311111111111113"},
              {"buyerStreet", "شارع التحلية"},
              {"buyerBuilding", "٤٣٢١"},
              {"buyerAdditionalNumber", "8765"},
              {"buyerDistrict", "السلامة"},
              {"buyerPostal", "23525"},
              {"buyerRegion", "مكة المكرمة"},
              {"buyerCity", "جدة"},
              {"buyerCountry", "SA"}};
  in.invoice_number = "CN-2025-0007";
  in.invoice_uuid = "3cf5ee18-ee25-44ea-a444-2c37ba7f28be";
  in.icv = 7;
  in.previous_hash =
      "NWZlY2ViNjZmZmM4NmYzOGQ5NTI3ODZjNmQ2OTZjNzljMmRiYzIzOWRkNGU5MWI0NjcyOWQ3M2EyN2ZiNTdlOQ==";
  in.issue_at = "2025-03-01T14:05:09+03:00";
  in.mode = "standard";
  in.kind = "credit";
  in.description = "صيانة مكيفات";
  in.base_amount = 100;
  in.tax_rate = "12.345";
  in.reference = Json{{"invoiceNumber", "INV-2025-0006"}, {"uuid", "0b5a1c2d-0000-4000-8000-000000000006"}};
  return in;
}

// A simplified invoice: no reference, an empty previous hash and description, a buyer without VAT
// number, and a seller scheme that attribute escaping must carry.
inline UblInvoiceInput simplified_invoice() {
  UblInvoiceInput in;
  in.company = {{"name", "متجر الحي"},
                {"vatNumber", "٣٩٩٩٩٩٩٩٩٩٠٠٠٠٣"},
                {"zatcaSellerIdScheme", " q\"\tr "},
                {"commercialRegistration", "X-1"},
                {"zatcaStreet", "شارع الأمير سلطان"},
                {"zatcaBuilding", 2222},
                {"zatcaDistrict", "الروضة"},
                {"zatcaCity", ""},
                {"city", "جدة"},
                {"zatcaPostal", "23434"},
                {"zatcaCountry", "  "}};
  in.buyer = {{"name", " محمد "}, {"buyerStreet", "شارع فلسطين"}, {"buyerCity", "جدة"}};
  in.invoice_number = "SIM-0001";
  in.invoice_uuid = "8d2a5b1e-0f43-4c7e-9a61-5b0c2f7e9d10";
  in.icv = 1;
  in.issue_at = "2025-03-02T08:00:00Z";
  in.mode = "simplified";
  in.kind = "invoice";
  in.base_amount = "33.33";
  in.tax_rate = 15;
  return in;
}

// One element as a namespace-aware parser reports it.
struct ParsedElement {
  std::string ns;
  std::string name;
  int depth = 0;
  std::string path;  // local names from the root, joined by "/"
  std::string text;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool has_children = false;
};

struct ParsedDocument {
  bool ok = false;
  std::string error;
  std::vector<ParsedElement> elements;

  // Elements whose path ends with the given one.
  std::vector<const ParsedElement*> all(const std::string& path_end) const {
    std::vector<const ParsedElement*> out;
    for (const ParsedElement& e : elements)
      if (e.path.size() >= path_end.size() &&
          e.path.compare(e.path.size() - path_end.size(), path_end.size(), path_end) == 0 &&
          (e.path.size() == path_end.size() || e.path[e.path.size() - path_end.size() - 1] == '/'))
        out.push_back(&e);
    return out;
  }
  std::string text(const std::string& path_end) const {
    const auto found = all(path_end);
    return found.size() == 1 ? found.front()->text : "<" + std::to_string(found.size()) + " elements>";
  }
};

inline ParsedDocument parse_with_expat(const std::string& xml) {
  struct State {
    ParsedDocument doc;
    std::vector<std::size_t> open;
  } state;
  XML_Parser p = XML_ParserCreateNS("UTF-8", '|');
  XML_SetUserData(p, &state);
  XML_SetElementHandler(
      p,
      [](void* data, const XML_Char* name, const XML_Char** atts) {
        auto& s = *static_cast<State*>(data);
        ParsedElement e;
        const std::string full = name;
        const auto bar = full.find('|');
        e.ns = bar == std::string::npos ? "" : full.substr(0, bar);
        e.name = bar == std::string::npos ? full : full.substr(bar + 1);
        e.depth = static_cast<int>(s.open.size());
        e.path = s.open.empty() ? e.name : s.doc.elements[s.open.back()].path + "/" + e.name;
        if (!s.open.empty()) s.doc.elements[s.open.back()].has_children = true;
        for (int i = 0; atts[i] != nullptr; i += 2) e.attributes.emplace_back(atts[i], atts[i + 1]);
        s.open.push_back(s.doc.elements.size());
        s.doc.elements.push_back(std::move(e));
      },
      [](void* data, const XML_Char*) { static_cast<State*>(data)->open.pop_back(); });
  XML_SetCharacterDataHandler(p, [](void* data, const XML_Char* s, int len) {
    auto& st = *static_cast<State*>(data);
    if (!st.open.empty()) st.doc.elements[st.open.back()].text.append(s, static_cast<std::size_t>(len));
  });
  state.doc.ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
  if (!state.doc.ok) state.doc.error = XML_ErrorString(XML_GetErrorCode(p));
  XML_ParserFree(p);
  // Texts of elements with children are only their layout; drop it.
  for (ParsedElement& e : state.doc.elements)
    if (e.has_children) e.text.clear();
  return state.doc;
}

}  // namespace tavek::einvoice::testing
