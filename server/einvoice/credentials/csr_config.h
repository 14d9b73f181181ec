#pragma once
// The request configuration that OpenSSL makes a certificate signing request from: one fixed
// template with ten placeholders, filled from escaped profile values. The sandbox and the production
// request use the same template and the same escape rule.
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace tavek::einvoice {

// The 29 lines, each ending with LF.
extern const std::string_view kCsrConfigTemplate;

// A profile value made safe for a configuration value: blank values give "", others their text;
// every backslash doubled, then a backslash put before "$", "#", '"' and "'" (OpenSSL would
// otherwise expand variables such as ${ENV::NAME} from the server's environment, cut the value at
// "#" and drop quotes); every control character (CR and LF included) made a space; white space at
// both ends removed.
std::string csr_config_escape(const Json& value);

// What goes into the ten placeholders, as it is (escape the profile values first).
struct CsrConfigValues {
  std::string country;
  std::string ou;
  std::string org;
  std::string cn;
  std::string serial;
  std::string vat;
  std::string fmap;
  std::string location;
  std::string industry;
  std::string template_name;
};

// The template with each placeholder replaced once, by name: braces inside values stay as typed.
std::string fill_csr_config(const CsrConfigValues& values);

// The sandbox configuration of a camel-case profile and a company object (only its vatNumber is
// read, as its digits). A blank country becomes "SA" before the escape.
std::string zatca_csr_config_text(const Json& profile, const Json& company);

}  // namespace tavek::einvoice
