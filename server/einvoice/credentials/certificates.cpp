#include "server/einvoice/credentials/certificates.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "server/einvoice/number_rules.h"

namespace tavek::einvoice {

namespace {

constexpr const char* kHeader = "-----BEGIN CERTIFICATE-----";
constexpr const char* kFooter = "-----END CERTIFICATE-----";

bool is_base64_text(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                    ch == '+' || ch == '/' || ch == '=' || ch == '\r' || ch == '\n';
    if (!ok) return false;
  }
  return true;
}

std::string without_line_breaks(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch != '\r' && ch != '\n') out.push_back(ch);
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

std::string asn1_text(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0 || !out) return {};
  std::string text(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return text;
}

// OpenSSL's long attribute names (commonName, userId, organizationIdentifier, ...), or the dotted
// number of a type it does not know.
std::string attribute_name(const ASN1_OBJECT* obj) {
  char buf[128];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 0);
  return n > 0 ? std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1))
               : std::string();
}

void add_name(const X509_NAME* name, Pairs& out) {
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    out.emplace_back(attribute_name(X509_NAME_ENTRY_get_object(e)), asn1_text(X509_NAME_ENTRY_get_data(e)));
  }
}

void add_alt_names(X509* cert, Pairs& out) {
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    switch (g->type) {
      case GEN_DIRNAME:
        add_name(g->d.directoryName, out);
        break;
      case GEN_DNS:
        out.emplace_back("DNS", asn1_text(g->d.dNSName));
        break;
      case GEN_EMAIL:
        out.emplace_back("email", asn1_text(g->d.rfc822Name));
        break;
      case GEN_URI:
        out.emplace_back("URI", asn1_text(g->d.uniformResourceIdentifier));
        break;
      default:
        // Addresses, registered ids and other names carry nothing the identity reads.
        break;
    }
  }
}

// The attribute pairs of the subject, then of the subject alternative names; no value when the PEM
// text does not decode as a certificate.
std::optional<Pairs> certificate_pairs(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::nullopt;
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::nullopt;
  Pairs pairs;
  if (const X509_NAME* subject = X509_get_subject_name(cert.get())) add_name(subject, pairs);
  add_alt_names(cert.get(), pairs);
  return pairs;
}

std::string normalized(std::string_view name) {
  std::string out;
  for (char ch : text::ascii_lower(name)) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) out.push_back(ch);
  }
  return out;
}

// The VAT number of a value: its folded digits when they are 15 ASCII digits that pass the rule.
std::optional<std::string> vat_of(std::string_view value) {
  const std::string digits = zatca_digits(Json(std::string(value)));
  if (digits.size() != 15 || digits.front() != '3' || digits.back() != '3') return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  return digits;
}

std::string first_of(const Pairs& pairs, const std::set<std::string>& names) {
  for (const auto& [name, value] : pairs) {
    if (!names.count(normalized(name))) continue;
    std::string v = text::trim(value);
    if (!v.empty()) return v;
  }
  return {};
}

// A run of exactly 15 digits (of any script) that starts and ends with an ASCII "3" and is no part
// of a longer run, whose folded digits pass the VAT rule.
std::string vat_in_common_name(const std::string& name) {
  const auto cps = text::decode_strict(name);
  if (!cps) return {};
  const std::u32string& s = *cps;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!text::is_unicode_digit(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && text::is_unicode_digit(s[j])) ++j;
    if (j - i == 15 && s[i] == U'3' && s[j - 1] == U'3') {
      if (auto vat = vat_of(text::encode_utf8(std::u32string_view(s).substr(i, 15)))) return *vat;
    }
    i = j;
  }
  return {};
}

}  // namespace

std::string zatca_certificate_pem_from_token(const std::string& token) {
  const std::string trimmed = text::trim(token);
  if (trimmed.empty()) return {};
  const auto bytes = encoding::base64_decode_skipping(trimmed);
  if (!bytes) return {};
  const std::string decoded = text::is_valid_utf8(*bytes) ? text::trim(*bytes) : std::string();
  if (decoded.find("BEGIN CERTIFICATE") != std::string::npos) return decoded + "\n";
  const std::string body =
      is_base64_text(decoded) ? without_line_breaks(decoded) : encoding::base64_encode(*bytes);
  std::string pem = std::string(kHeader) + "\n";
  std::string lines;
  for (std::size_t i = 0; i < body.size(); i += 64) {
    if (i > 0) lines += "\n";
    lines += body.substr(i, 64);
  }
  pem += lines + "\n" + kFooter + "\n";
  return pem;
}

Json CertificateIdentity::to_json() const {
  Json j = Json::object();
  j["vatNumber"] = vatNumber;
  j["commonName"] = commonName;
  j["organizationName"] = organizationName;
  j["organizationUnit"] = organizationUnit;
  j["source"] = source;
  return j;
}

namespace {

CertificateIdentity identity_of(const std::string& token) {
  CertificateIdentity id;
  const std::string pem = zatca_certificate_pem_from_token(token);
  if (pem.empty()) return id;
  const auto pairs = certificate_pairs(pem);
  if (!pairs) return id;
  id.source = "x509";
  static const std::set<std::string> kVat = {"uid", "userid", "organizationidentifier"};
  static const std::set<std::string> kCommon = {"commonname", "cn"};
  static const std::set<std::string> kOrganization = {"organizationname", "o"};
  static const std::set<std::string> kUnit = {"ou", "organizationalunitname"};
  for (const auto& [name, value] : *pairs) {
    if (!kVat.count(normalized(name))) continue;
    if (auto vat = vat_of(value)) {
      id.vatNumber = *vat;
      break;
    }
  }
  id.commonName = first_of(*pairs, kCommon);
  if (id.vatNumber.empty() && !id.commonName.empty()) id.vatNumber = vat_in_common_name(id.commonName);
  id.organizationName = first_of(*pairs, kOrganization);
  id.organizationUnit = first_of(*pairs, kUnit);
  return id;
}

}  // namespace

CertificateIdentity zatca_certificate_identity_from_token(const std::string& token) {
  // One tenant's steps read the same certificate again and again, and its parse (the public key
  // above all) costs more than the rest of a step's own work, so the last one read is kept. The
  // identity depends on the token's text alone; the token itself is not kept, only its digest.
  static std::mutex mutex;
  static std::string last_digest;
  static CertificateIdentity last;
  const std::string digest = crypto::sha256_hex(token);
  {
    const std::lock_guard lock(mutex);
    if (digest == last_digest) return last;
  }
  CertificateIdentity id = identity_of(token);
  const std::lock_guard lock(mutex);
  last_digest = digest;
  last = id;
  return id;
}

}  // namespace tavek::einvoice
