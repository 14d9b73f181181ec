/*
 * Builds the nine-field QR of a signed invoice from the document alone, and can put a new QR text
 * into such a document. Building reads eight texts from the XML and refuses if one is missing,
 * before a process is started; it then gets the public key through two openssl runs and the
 * certificate's signature by reading its DER directly. Replacing cuts and joins the source text at
 * byte offsets instead of writing the parsed document out again, so the bytes around the QR stay
 * as they were signed.
 */
#include "server/einvoice/documents/signed_qr.h"

#include <array>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "base/xml.h"
#include "platform/process.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/documents/der.h"
#include "server/einvoice/documents/qr.h"

namespace tavek::einvoice {

namespace fs = std::filesystem;

namespace {

// The names are fixed, so a work directory can serve only one key extraction at a time: a second
// one would overwrite these files and remove them while the first still needs them.
constexpr const char* kCertFile = "qr-current-cert.pem";
constexpr const char* kPubPemFile = "qr-current-pub.pem";
constexpr const char* kPubDerFile = "qr-current-pub.der";

// An absent element and a blank one both come out as "", which is why the callers need only one
// test for a missing field.
std::string text_at(const xml::Document& doc, std::size_t at) {
  return at == xml::kNoElement ? std::string() : text::trim(doc.at(at).text);
}

std::string path_text(const xml::Document& doc, std::initializer_list<xml::Name> steps) {
  // The span only points at the list's own array, which lives until the caller's full expression
  // ends, so it must not be kept beyond this call.
  return text_at(doc, doc.path(std::span<const xml::Name>(steps.begin(), steps.size())));
}

// Tag 6: the digest of the first reference that stands for the invoice itself (its Id, or an empty
// or absent URI) and carries a non-blank digest.
std::string invoice_digest(const xml::Document& doc) {
  const std::vector<xml::Element>& all = doc.elements();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!all[i].is(kXmlDsigNs, "Reference")) continue;
    const std::string* id = all[i].attribute("Id");
    const std::string* uri = all[i].attribute("URI");
    // The null tests come before each dereference. A reference with no Id and the URI "#other" is
    // skipped, while one with Id "invoiceSignedData" is taken whatever its URI says.
    if (!((id && *id == "invoiceSignedData") || !uri || uri->empty())) continue;
    // A blank digest does not end the search; a later matching reference may still supply it.
    if (std::string d = text_at(doc, doc.child(i, {kXmlDsigNs, "DigestValue"})); !d.empty()) return d;
  }
  return "";
}

// Drops the same six characters as the signature reader in der.cpp, so both take the same
// certificate body from one text.
std::string without_space(std::string_view s) {
  std::string out;
  for (char ch : s) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\v' && ch != '\f') out.push_back(ch);
  }
  return out;
}

// Removes the files that exist when it goes, each on its own: one that cannot be removed does not
// keep the others.
class TempFiles {
 public:
  explicit TempFiles(std::vector<fs::path> paths) : paths_(std::move(paths)) {}
  // A copy would remove the files when it went, while the original's owner may still be using
  // them.
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const fs::path& p : paths_) {
      // With an error code remove does not throw, which matters in a destructor that may run while
      // another exception is under way. A file that was never created is no error either.
      std::error_code ignored;
      fs::remove(p, ignored);
    }
  }

 private:
  std::vector<fs::path> paths_;
};

// Separates two kinds of failure. A process that does not start or runs out of time throws
// runtime_error, since that says nothing about the certificate; one that finishes is returned
// whatever its exit code, and the caller must test that code and raise its own ValueError.
platform::RunResult run_openssl(const std::string& openssl, std::vector<std::string> args,
                                const fs::path& work, const ToolchainSettings& settings) {
  platform::RunOptions o;
  o.argv.push_back(openssl);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = work;
  o.env = settings.env;
  o.timeout_seconds = settings.qr_openssl_timeout;
  o.merge_output = true;
  platform::RunResult r = platform::run(o);
  if (!r.started) throw std::runtime_error(r.start_error);
  if (r.timed_out) {
    std::ostringstream s;
    s << "OpenSSL did not finish within " << settings.qr_openssl_timeout << " seconds and was stopped";
    throw std::runtime_error(s.str());
  }
  return r;
}

}  // namespace

// Wraps the certificate body as a PEM file, has openssl print its public key as PEM, and has a
// second run convert that key to DER. The bytes returned are the whole encoded public key
// structure with its algorithm, not the bare key point or number.
std::string detail::zatca_public_key_der_from_cert(std::string_view cert_body_b64, const std::string& openssl,
                                                   const fs::path& work, const ToolchainSettings& settings) {
  const std::string body = without_space(cert_body_b64);
  // Both refusals come before anything is written to the work directory.
  if (body.empty()) throw ValueError("شهادة Compliance مفقودة داخل XML الموقع");
  for (unsigned char ch : body) {
    if (ch > 0x7f) throw ValueError("شهادة Compliance داخل XML تحتوي على رموز غير ASCII");
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // PEM bodies are broken into lines of 64 characters; a body of 150 gives lines of 64, 64 and 22.
  // substr shortens the last one by itself.
  for (std::size_t at = 0; at < body.size(); at += 64) {
    pem += body.substr(at, 64);
    pem += '\n';
  }
  pem += "-----END CERTIFICATE-----\n";
  const fs::path cert = work / kCertFile;
  const fs::path pub_pem = work / kPubPemFile;
  const fs::path pub_der = work / kPubDerFile;
  files::write_in_place(cert, pem);
  // Stands before the first openssl run so that a throw from here on also removes the files. The
  // two key files do not exist yet, which the removal tolerates.
  const TempFiles cleanup({cert, pub_pem, pub_der});

  const platform::RunResult first =
      run_openssl(openssl, {"x509", "-in", cert.string(), "-pubkey", "-noout"}, work, settings);
  if (first.exit_code != 0 || first.out.empty())
    throw ValueError("تعذر استخراج المفتاح العام من شهادة Compliance");
  files::write_in_place(pub_pem, first.out);
  // The DER goes to a file because run_openssl merges the error output into the captured text, and
  // a message mixed into binary bytes could not be told apart from them.
  const platform::RunResult second = run_openssl(
      openssl, {"pkey", "-pubin", "-in", pub_pem.string(), "-outform", "DER", "-out", pub_der.string()}, work,
      settings);
  std::error_code ec;
  // The error-code form of exists does not throw; a failed lookup simply counts as no file.
  if (second.exit_code != 0 || !fs::exists(pub_der, ec)) throw ValueError("تعذر تحويل المفتاح العام إلى DER");
  const std::optional<std::string> der = files::read(pub_der);
  if (!der) throw std::runtime_error("cannot read " + pub_der.string());
  if (der->empty()) throw ValueError("المفتاح العام DER فارغ");
  return *der;
}

SignedQr zatca_current_qr_from_signed_xml(std::string_view xml_text, const std::string& openssl,
                                          const fs::path& work, const ToolchainSettings& settings) {
  // Held in an optional so that the document outlives the try block and only the parse itself is
  // covered by the handler.
  std::optional<xml::Document> parsed;
  try {
    parsed.emplace(xml::Document::parse(xml_text));
  } catch (const xml::ParseError& e) {
    throw ValueError(std::string("تعذر قراءة XML الموقع لبناء QR: ") + e.what());
  }
  const xml::Document& doc = *parsed;
  const char* cac = ZATCA_CAC_NS;
  const char* cbc = ZATCA_CBC_NS;
  const std::string seller = path_text(doc, {{cac, "AccountingSupplierParty"},
                                             {cac, "Party"},
                                             {cac, "PartyLegalEntity"},
                                             {cbc, "RegistrationName"}});
  const std::string vat = path_text(
      doc, {{cac, "AccountingSupplierParty"}, {cac, "Party"}, {cac, "PartyTaxScheme"}, {cbc, "CompanyID"}});
  const std::string date = path_text(doc, {{cbc, "IssueDate"}});
  const std::string time = path_text(doc, {{cbc, "IssueTime"}});
  // Half a timestamp counts as none: without either the date or the time it stays empty and is
  // reported below as missing.
  const std::string timestamp = !date.empty() && !time.empty() ? date + "T" + time : "";
  const std::string total = path_text(doc, {{cac, "LegalMonetaryTotal"}, {cbc, "TaxInclusiveAmount"}});
  const std::string tax = path_text(doc, {{cac, "TaxTotal"}, {cbc, "TaxAmount"}});
  const std::string digest = invoice_digest(doc);
  const std::string signature = text_at(doc, doc.descendant(0, {kXmlDsigNs, "SignatureValue"}));
  const std::string certificate = text_at(doc, doc.descendant(0, {kXmlDsigNs, "X509Certificate"}));

  // The order here is the order of the names in the refusal, and all gaps are gathered before it
  // is thrown. A document without an issue time and a signature value is refused with "timestamp,
  // signature".
  const std::array<std::pair<const char*, const std::string*>, 8> checked = {{{"seller", &seller},
                                                                              {"vat", &vat},
                                                                              {"timestamp", &timestamp},
                                                                              {"total", &total},
                                                                              {"tax", &tax},
                                                                              {"hash", &digest},
                                                                              {"signature", &signature},
                                                                              {"certificate", &certificate}}};
  std::string missing;
  for (const auto& [name, value] : checked) {
    if (!value->empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty()) throw ValueError("تعذر بناء QR الحالي؛ حقول مفقودة من XML الموقع: " + missing);

  // Runs ahead of the signature reader, so for a certificate that neither can read, the caller
  // gets this step's message.
  const std::string public_key = detail::zatca_public_key_der_from_cert(certificate, openssl, work, settings);
  const std::string certificate_signature = zatca_certificate_signature_der(certificate);
  SignedQr out;
  // The digest and the signature go in as the Base64 text found in the XML, not decoded, while
  // fields 8 and 9 are raw DER bytes. Decoding the former would change the QR's content.
  out.qr = detail::zatca_tlv_binary_base64({{1, seller},
                                            {2, vat},
                                            {3, timestamp},
                                            {4, total},
                                            {5, tax},
                                            {6, digest},
                                            {7, signature},
                                            {8, public_key},
                                            {9, certificate_signature}});
  out.meta = Json::object();
  out.meta["profile"] = "zatca_current_tags_1_9";
  // The sizes follow the form of each field: characters for the QR and the signature text, bytes
  // for the two binary values.
  out.meta["chars"] = text::length(out.qr);
  out.meta["tag7SignatureChars"] = text::length(signature);
  out.meta["tag8PublicKeyBytes"] = public_key.size();
  out.meta["tag9CertificateSignatureBytes"] = certificate_signature.size();
  out.meta["timestamp"] = timestamp;
  return out;
}

std::string detail::zatca_replace_qr_preserve_signed_xml(std::string_view xml_text,
                                                         const std::string& new_qr) {
  std::optional<xml::Document> doc;
  try {
    doc.emplace(xml::Document::parse(xml_text));
  } catch (const xml::ParseError&) {
    // Text that does not parse gives the same message as a document without a QR.
    throw ValueError("QR الحالي غير موجود داخل XML الموقع");
  }
  const std::size_t at = zatca_qr_element(*doc);
  const std::string old_qr = text_at(*doc, at);
  // Also covers a missing element, for which text_at returns "", so the lookup below only sees a
  // real index.
  if (old_qr.empty()) throw ValueError("QR الحالي غير موجود داخل XML الموقع");
  // The QR's own element, not the first place its text happens to appear: the same characters may
  // stand earlier (in a comment, say), and changing them there would break the signed document.
  const xml::Element& e = doc->at(at);
  const std::string_view raw = xml_text.substr(e.content_begin, e.content_end - e.content_begin);
  const std::string inner = text::trim(raw);
  // raw is the source text and old_qr the parsed one. They differ when the source writes the QR
  // with entities or CDATA, for instance; the length of old_qr would then not fit the source, and
  // the cut below would fall in the wrong place.
  if (inner != old_qr) throw ValueError("تعذر تحديد QR داخل XML الموقع");
  // Keeps the white space around the QR. With a newline and two spaces before "ABCD" and a newline
  // after it, raw has 8 characters and 5 after trimming the left, so lead is 3; the new text
  // starts there and the tail resumes at 7, at the closing newline.
  const std::size_t lead = raw.size() - text::trim_left(raw).size();
  std::string out(xml_text.substr(0, e.content_begin + lead));
  // Inserted as given, without XML escaping. Base64 text needs none, so new_qr must be such text.
  out += new_qr;
  out += xml_text.substr(e.content_begin + lead + old_qr.size());
  return out;
}

}  // namespace tavek::einvoice
