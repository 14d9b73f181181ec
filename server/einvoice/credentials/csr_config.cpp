#include "server/einvoice/credentials/csr_config.h"

#include "base/text.h"
#include "base/value.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/number_rules.h"

namespace tavek::einvoice {

const std::string_view kCsrConfigTemplate =
    "oid_section = OIDs\n"
    "[OIDs]\n"
    "certificateTemplateName=1.3.6.1.4.1.311.20.2\n"
    "\n"
    "[ req ]\n"
    "default_bits = 2048\n"
    "req_extensions = v3_req\n"
    "prompt = no\n"
    "utf8 = yes\n"
    "string_mask = utf8only\n"
    "default_md = sha256\n"
    "distinguished_name = dn\n"
    "\n"
    "[ dn ]\n"
    "C={country}\n"
    "OU={ou}\n"
    "O={org}\n"
    "CN={cn}\n"
    "\n"
    "[ v3_req ]\n"
    "certificateTemplateName = ASN1:PRINTABLESTRING:{template}\n"
    "subjectAltName = dirName:alt_names\n"
    "\n"
    "[ alt_names ]\n"
    "SN={serial}\n"
    "UID={vat}\n"
    "title={fmap}\n"
    "registeredAddress={location}\n"
    "businessCategory={industry}\n";

std::string csr_config_escape(const Json& value) {
  if (value::is_blank(value)) return "";
  const std::string raw = value::text_form(value);
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '$' || ch == '#' || ch == '"' || ch == '\'') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += ' ';
    } else {
      out += ch;
    }
  }
  return text::trim(out);
}

std::string fill_csr_config(const CsrConfigValues& v) {
  const std::pair<std::string_view, const std::string*> slots[] = {
      {"country", &v.country},   {"ou", &v.ou},
      {"org", &v.org},           {"cn", &v.cn},
      {"serial", &v.serial},     {"vat", &v.vat},
      {"fmap", &v.fmap},         {"location", &v.location},
      {"industry", &v.industry}, {"template", &v.template_name}};
  std::string out;
  const std::string_view t = kCsrConfigTemplate;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t open = t.find('{', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = t.find('}', open);
    out.append(t.substr(pos, open - pos));
    const std::string_view name = t.substr(open + 1, close - open - 1);
    for (const auto& [slot, text] : slots) {
      if (slot == name) out += *text;
    }
    pos = close + 1;
  }
  out.append(t.substr(pos));
  return out;
}

std::string zatca_csr_config_text(const Json& profile, const Json& company) {
  auto member = [](const Json& object, std::string_view name) {
    const Json* m = value::member(object, name);
    return m != nullptr ? *m : Json(nullptr);
  };
  const Json country = member(profile, "country");
  CsrConfigValues v;
  v.country = csr_config_escape(value::is_blank(country) ? Json("SA") : country);
  v.ou = csr_config_escape(member(profile, "organizationUnit"));
  v.org = csr_config_escape(member(profile, "organizationName"));
  v.cn = csr_config_escape(member(profile, "commonName"));
  v.serial = csr_config_escape(member(profile, "egsSerial"));
  v.vat = zatca_digits(member(company, "vatNumber"));
  v.fmap = csr_config_escape(member(profile, "functionalityMap"));
  v.location = csr_config_escape(member(profile, "location"));
  v.industry = csr_config_escape(member(profile, "industry"));
  v.template_name = ZATCA_SANDBOX_CSR_TEMPLATE;
  return fill_csr_config(v);
}

}  // namespace tavek::einvoice
