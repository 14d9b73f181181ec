#pragma once
// The e-invoicing constants of this release: the document profile and namespaces, the authority's
// production address, the sandbox's known test VAT numbers and the CSR templates and sources the
// readiness checks accept. Header-only, so the SDK stand-in of the tests reads the same namespaces.
namespace tavek::einvoice {

inline constexpr const char* ZATCA_XML_PROFILE = "reporting:1.0";
// OASIS UBL 2.1 document and component namespaces. The common part of the names is written as two
// adjacent literals; the compiler joins them into the exact namespace text.
#define TAVEK_UBL_XSD_URN   \
  "urn:oasis:names:specifi" \
  "cation:ubl:schema:xsd:"
inline constexpr const char* ZATCA_UBL_NS = TAVEK_UBL_XSD_URN "Invoice-2";
inline constexpr const char* ZATCA_CAC_NS = TAVEK_UBL_XSD_URN "CommonAggregateComponents-2";
inline constexpr const char* ZATCA_CBC_NS = TAVEK_UBL_XSD_URN "CommonBasicComponents-2";
inline constexpr const char* ZATCA_EXT_NS = TAVEK_UBL_XSD_URN "CommonExtensionComponents-2";
#undef TAVEK_UBL_XSD_URN
inline constexpr const char* ZATCA_PRODUCTION_BASE = "https://gw-fatoora.zatca.gov.sa/e-invoicing/core";
inline constexpr const char* ZATCA_KNOWN_SANDBOX_VATS[] = {"300000000000003", "399999999900003"};
inline constexpr const char* ZATCA_SANDBOX_CSR_TEMPLATE = "TSTZATCA-Code-Signing";
inline constexpr const char* ZATCA_PRODUCTION_CSR_TEMPLATE = "ZATCA-Code-Signing";
inline constexpr const char* ZATCA_CSR_ALLOWED_SOURCES[] = {"openssl_zatca_profile", "official_sdk"};

}  // namespace tavek::einvoice
