#pragma once
// The certificate that the authority issues with a credential (its binarySecurityToken): turned
// into PEM text for the tenant's workspace and the SDK, and read for its non-secret identity. Neither
// operation raises, returns or logs the token.
#include <string>

#include "base/json_text.h"

namespace tavek::einvoice {

// The certificate as a PEM block (64-character lines, every line ending in a line feed) for a token
// that is Base64 of the certificate's PEM text, of the Base64 of its DER bytes, or of the DER bytes
// themselves; "" for an empty token or one whose Base64 is broken. The result is not checked to be
// a valid certificate.
std::string zatca_certificate_pem_from_token(const std::string& token);

struct CertificateIdentity {
  std::string vatNumber;  // 15 ASCII digits, first and last "3", or ""
  std::string commonName;
  std::string organizationName;
  std::string organizationUnit;
  std::string source = "unreadable";  // "x509" once the certificate was decoded

  // The five members in their fixed order.
  Json to_json() const;
};

// VAT number, common name, organisation and unit of the token's certificate, from its subject and
// then its subject alternative names (directory names expanded). A token that is not a readable
// certificate gives the empty identity.
CertificateIdentity zatca_certificate_identity_from_token(const std::string& token);

}  // namespace tavek::einvoice
