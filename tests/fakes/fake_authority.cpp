// A stand-in for the tax authority's e-invoicing API on 127.0.0.1, HTTPS with the tests' own CA or
// plain HTTP. POST /compliance issues a real certificate for the request it is sent: the one-time
// password must be 4 to 10 digits and the request's own signature must hold; the certificate is
// signed by the CA it is given and copies the request's subject and extensions. POST
// /compliance/invoices checks a document sent under a compliance pair it issued; POST
// /production/csids exchanges such a pair and its request id for a certificate with the compliance
// certificate's subject and key (a scripted answer {"vat": ...} issues it for another VAT number).
// POST /invoices/clearance/single and /invoices/reporting/single check a document sent under a
// test-production pair issued here, as the compliance check does, and its Clearance-Status;
// clearance answers with the document and a new QR. A scenario file scripts answers per path, which are used
// in order before the ordinary behaviour comes back. Every request is appended to the log as one JSON line
// (method, path, headers, body) before it is answered, and the port is written to a file once the server
// listens.
//
//   fake_authority --port-file F --log F [--cert C --key K] [--ca-cert C --ca-key K] [--scenario F]
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "platform/process.h"
#include "tests/fakes/thread_per_connection.h"

namespace {

using tavek::Json;
namespace encoding = tavek::encoding;
namespace files = tavek::files;
namespace fs = std::filesystem;
namespace json = tavek::json;
namespace text = tavek::text;

struct Options {
  std::string port_file, log, cert, key, ca_cert, ca_key, scenario;
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};

class Authority {
 public:
  explicit Authority(Options o) : o_(std::move(o)) {
    if (!o_.scenario.empty()) {
      const auto text = files::read(o_.scenario);
      if (!text) throw std::runtime_error("scenario file cannot be read");
      const Json scenario = json::parse(*text);
      for (const auto& [path, answers] : scenario.items()) {
        for (const auto& a : answers) scripted_[path].push_back(a);
      }
    }
    if (!o_.ca_cert.empty()) {
      ca_cert_.reset(read_pem<X509>(o_.ca_cert, PEM_read_bio_X509));
      ca_key_.reset(read_pem<EVP_PKEY>(o_.ca_key, PEM_read_bio_PrivateKey));
    }
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    log(req);
    std::optional<Json> answer;
    {
      std::lock_guard<std::mutex> l(m_);
      auto it = scripted_.find(req.path);
      if (it != scripted_.end() && !it->second.empty()) {
        answer = it->second.front();
        it->second.pop_front();
      }
    }
    if (answer && answer->contains("vat") && req.path == "/production/csids")
      return production_csids(req, res, (*answer)["vat"].get<std::string>());
    if (answer) return scripted(*answer, res);
    if (req.method == "POST" && req.path == "/compliance") return compliance(req, res);
    if (req.method == "POST" && req.path == "/compliance/invoices") return compliance_invoices(req, res);
    if (req.method == "POST" && req.path == "/production/csids") return production_csids(req, res, "");
    if (req.method == "POST" && req.path == "/invoices/clearance/single") return submission(req, res, true);
    if (req.method == "POST" && req.path == "/invoices/reporting/single") return submission(req, res, false);
    reply(res, 404, Json{{"message", "Not Found"}});
  }

 private:
  template <typename T>
  static T* read_pem(const std::string& path, T* (*reader)(BIO*, T**, pem_password_cb*, void*)) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "r"));
    T* out = bio ? reader(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!out) throw std::runtime_error("cannot read " + path);
    return out;
  }

  static void reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(json::compact(body), "application/json");
  }

  void log(const httplib::Request& req) {
    Json headers = Json::array();
    for (const auto& [k, v] : req.headers) {
      // The library's own additions say nothing about what the client sent.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      headers.push_back(Json::array({k, v}));
    }
    Json line = {{"method", req.method},
                 {"path", req.path},
                 {"headers", headers},
                 {"body", text::decode_replacing(req.body)},
                 {"bodyValidUtf8", text::is_valid_utf8(req.body)}};
    std::lock_guard<std::mutex> l(log_m_);
    files::append(o_.log, json::compact(line) + "\n");
  }

  static void scripted(const Json& a, httplib::Response& res) {
    if (a.contains("delayMs"))
      std::this_thread::sleep_for(std::chrono::milliseconds(a["delayMs"].get<int>()));
    res.status = a.value("status", 200);
    std::string body;
    std::string type = a.value("contentType", std::string("application/json"));
    if (a.contains("json")) {
      body = json::spaced(a["json"]);
    } else if (a.contains("rawBase64")) {
      body = encoding::base64_decode(a["rawBase64"].get<std::string>()).value_or("");
    } else if (a.contains("raw")) {
      body = a["raw"].get<std::string>();
    }
    if (a.contains("padTo")) {
      const auto size = a["padTo"].get<std::size_t>();
      if (body.size() < size) body.append(size - body.size(), ' ');
    }
    if (a.contains("redirect")) res.set_header("Location", a["redirect"].get<std::string>());
    if (a.value("cut", false)) {
      // Headers promise a body that never comes: the connection ends after them.
      res.set_content_provider(body.size() + 64, type,
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(body, type);
  }

  void compliance(const httplib::Request& req, httplib::Response& res) {
    const std::string otp = req.get_header_value("OTP");
    bool digits = otp.size() >= 4 && otp.size() <= 10;
    for (char ch : otp) digits = digits && ch >= '0' && ch <= '9';
    if (!digits)
      return reply(res, 400, Json{{"code", "Invalid-OTP"}, {"message", "The provided OTP is invalid"}});
    const auto body = json::try_parse(req.body);
    const std::string csr_b64 = body && body->is_object() ? body->value("csr", std::string()) : std::string();
    const auto pem = encoding::base64_decode(csr_b64);
    std::unique_ptr<BIO, BioFree> bio(pem ? BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()))
                                          : nullptr);
    std::unique_ptr<X509_REQ, ReqFree> csr(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr)
                                               : nullptr);
    EVP_PKEY* pub = csr ? X509_REQ_get0_pubkey(csr.get()) : nullptr;
    if (!pub || X509_REQ_verify(csr.get(), pub) != 1) {
      return reply(res, 400, Json{{"code", "Invalid-CSR"}, {"message", "The provided CSR is invalid"}});
    }
    if (!ca_cert_) return reply(res, 500, Json{{"message", "no issuing CA configured"}});
    const std::string der = issue(csr.get(), pub);
    if (der.empty()) return reply(res, 500, Json{{"message", "certificate could not be issued"}});
    const long long n = ++issued_;
    const Pair pair = new_pair(der, 1234567890000LL + n);
    {
      std::lock_guard<std::mutex> l(m_);
      compliance_pairs_[pair.token + ":" + pair.secret] = pair;
    }
    reply(res, 200,
          Json{{"requestID", pair.request_id},
               {"dispositionMessage", "ISSUED"},
               {"binarySecurityToken", pair.token},
               {"secret", pair.secret}});
  }

  // The request's subject, key and extensions under the CA's name and signature; DER bytes.
  std::string issue(X509_REQ* csr, EVP_PKEY* pub) {
    std::unique_ptr<X509, X509Free> cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1000 + issued_.load());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(csr));
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert_.get()));
    X509_set_pubkey(cert.get(), pub);
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(X509_REQ_get_extensions(csr));
    for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts.get()); ++i) {
      X509_add_ext(cert.get(), sk_X509_EXTENSION_value(exts.get(), i), -1);
    }
    return signed_der(cert.get());
  }

  // A credential this stand-in issued: the token carries the certificate.
  struct Pair {
    std::string token, secret, der;
    long long request_id = 0;
  };

  static Pair new_pair(const std::string& der, long long request_id) {
    unsigned char rnd[12];
    RAND_bytes(rnd, sizeof rnd);
    Pair p;
    p.token = encoding::base64_encode(encoding::base64_encode(der));
    p.secret = "fake-secret-" + encoding::hex_encode(std::string(reinterpret_cast<char*>(rnd), 12));
    p.der = der;
    p.request_id = request_id;
    return p;
  }

  // The compliance pair named by the request's Basic credentials, if this stand-in issued it.
  std::optional<Pair> compliance_pair(const httplib::Request& req) {
    return issued_pair(req, compliance_pairs_);
  }

  std::optional<Pair> issued_pair(const httplib::Request& req, const std::map<std::string, Pair>& pairs) {
    const std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Basic ")) return std::nullopt;
    const auto plain = encoding::base64_decode(auth.substr(6));
    if (!plain) return std::nullopt;
    std::lock_guard<std::mutex> l(m_);
    const auto it = pairs.find(*plain);
    if (it == pairs.end()) return std::nullopt;
    return it->second;
  }

  static void refuse_check(httplib::Response& res, const std::string& code, const std::string& message) {
    reply(res, 400,
          Json{{"validationResults",
                {{"infoMessages", Json::array()},
                 {"warningMessages", Json::array()},
                 {"errorMessages", Json::array({{{"type", "ERROR"}, {"code", code}, {"message", message}}})},
                 {"status", "ERROR"}}},
               {"message", message}});
  }

  static std::string element_text(const std::string& xml, const std::string& name) {
    const std::string open = "<" + name + ">";
    const auto a = xml.find(open);
    if (a == std::string::npos) return {};
    const auto b = xml.find("</" + name + ">", a);
    return b == std::string::npos ? std::string() : xml.substr(a + open.size(), b - a - open.size());
  }

  // The document of a signed-invoice body as the checks of every service judge it, or none after
  // refusing the request.
  std::optional<std::string> sent_document(const httplib::Request& req, httplib::Response& res) {
    const auto body = json::try_parse(req.body);
    bool shaped = body && body->is_object() && body->size() == 3;
    for (const char* member : {"invoiceHash", "uuid", "invoice"}) {
      shaped = shaped && body->contains(member) && (*body)[member].is_string() && !(*body)[member].empty();
    }
    std::optional<std::string> xml;
    if (shaped) xml = encoding::base64_decode((*body)["invoice"].get<std::string>());
    std::string wrong;
    if (!shaped) {
      refuse_check(res, "body", "body must hold invoiceHash, uuid and invoice");
    } else if (!xml || xml->find("<Invoice") == std::string::npos) {
      refuse_check(res, "invoice", "invoice is not a Base64 UBL document");
    } else if (element_text(*xml, "cbc:UUID") != (*body)["uuid"].get<std::string>()) {
      refuse_check(res, "uuid", "uuid differs from the document's UUID");
    } else if (sdk_hash(*xml) != (*body)["invoiceHash"].get<std::string>()) {
      refuse_check(res, "invoiceHash", "invoiceHash differs from the document's hash");
    } else if (xml->find("name=\"02") != std::string::npos && !(wrong = qr_mismatch(*xml)).empty()) {
      refuse_check(res, "QR", wrong);
    } else {
      return xml;
    }
    return std::nullopt;
  }

  void compliance_invoices(const httplib::Request& req, httplib::Response& res) {
    if (!compliance_pair(req)) return refuse_check(res, "authentication", "unknown compliance credentials");
    const auto xml = sent_document(req, res);
    if (!xml) return;
    const auto body = json::try_parse(req.body);
    const bool simplified = xml->find("name=\"02") != std::string::npos;
    Json results = {{"infoMessages", Json::array({{{"type", "INFO"},
                                                   {"code", "XSD_ZATCA_VALID"},
                                                   {"category", "XSD validation"},
                                                   {"message", "Complied with UBL 2.1 standards"}}})},
                    {"warningMessages", Json::array()},
                    {"errorMessages", Json::array()},
                    {"status", "PASS"}};
    Json out = {{"invoiceHash", (*body)["invoiceHash"]}, {"validationResults", results}};
    out[simplified ? "reportingStatus" : "clearanceStatus"] = simplified ? "REPORTED" : "CLEARED";
    reply(res, 200, out);
  }

  // The stand-in SDK's own hash of the document (the program beside this one, with an environment
  // of its own so that no test's knobs reach it).
  std::string sdk_hash(const std::string& xml) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path file = fs::path(o_.log).parent_path() / ("checked-" + std::to_string(++checked_) + ".xml");
    files::atomic_write(file, xml);
    tavek::platform::RunOptions run;
    run.argv = {(self.parent_path() / "fatoora").string(), "-generateHash", "-invoice", file.string()};
    run.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}};
    run.timeout_seconds = 30;
    const auto r = tavek::platform::run(run);
    fs::remove(file, ec);
    const auto at = r.out.find("HASH = ");
    if (at == std::string::npos) return {};
    std::string hash;
    for (std::size_t i = at + 7; i < r.out.size() && !std::isspace(static_cast<unsigned char>(r.out[i])); ++i)
      hash += r.out[i];
    return hash;
  }

  static std::string after(const std::string& xml, const std::string& anchor, const std::string& name) {
    const auto a = xml.find(anchor);
    if (a == std::string::npos) return {};
    const auto open = xml.find("<" + name, a);
    const auto start = open == std::string::npos ? open : xml.find('>', open);
    const auto end = start == std::string::npos ? start : xml.find("</" + name + ">", start);
    return end == std::string::npos ? std::string() : xml.substr(start + 1, end - start - 1);
  }

  // What differs between the QR's tags 6 to 9 and the signature block, "" when nothing does.
  static std::string qr_mismatch(const std::string& xml) {
    const auto qr =
        encoding::base64_decode(after(xml, "<cbc:ID>QR</cbc:ID>", "cbc:EmbeddedDocumentBinaryObject"));
    if (!qr) return "QR is not Base64";
    std::map<int, std::string> tags;
    for (std::size_t i = 0; i + 2 <= qr->size();) {
      const int tag = static_cast<unsigned char>((*qr)[i]);
      const std::size_t len = static_cast<unsigned char>((*qr)[i + 1]);
      tags[tag] = qr->substr(i + 2, len);
      i += 2 + len;
    }
    std::string cert_text = after(xml, "<ds:X509Data>", "ds:X509Certificate");
    std::erase_if(cert_text, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    const std::string der = encoding::base64_decode(cert_text).value_or("");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return "signature block holds no certificate";
    unsigned char* key = nullptr;
    const int key_len = i2d_PUBKEY(X509_get0_pubkey(cert.get()), &key);
    const std::string public_key = key_len > 0 ? std::string(reinterpret_cast<char*>(key), key_len) : "";
    OPENSSL_free(key);
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert.get());
    const std::string cert_signature(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)),
                                     static_cast<std::size_t>(ASN1_STRING_length(sig)));
    if (tags[6] != after(xml, "Id=\"invoiceSignedData\"", "ds:DigestValue"))
      return "QR tag 6 is not the digest";
    if (tags[7] != after(xml, "<ds:SignedInfo>", "ds:SignatureValue"))
      return "QR tag 7 is not the signature value";
    if (tags[8] != public_key) return "QR tag 8 is not the certificate's public key";
    if (tags[9] != cert_signature) return "QR tag 9 is not the certificate's signature";
    return {};
  }

  // Clearance (a standard document) and reporting (a simplified one) under a test-production pair
  // issued here. A cleared document comes back with a QR of this stand-in in place of its own.
  void submission(const httplib::Request& req, httplib::Response& res, bool clearance) {
    if (!issued_pair(req, production_pairs_))
      return reply(res, 401, Json{{"message", "unknown production credentials"}});
    if (req.get_header_value("Clearance-Status") != (clearance ? "1" : "0"))
      return refuse_check(res, "clearance-status", "Clearance-Status does not match the service");
    auto xml = sent_document(req, res);
    if (!xml) return;
    if (!clearance) return reply(res, 200, Json{{"reportingStatus", "REPORTED"}});
    const std::string marker = "<cbc:ID>QR</cbc:ID>";
    const std::string close = "</cbc:EmbeddedDocumentBinaryObject>";
    const auto qr = xml->find(marker);
    const auto open = qr == std::string::npos ? qr : xml->find("<cbc:EmbeddedDocumentBinaryObject", qr);
    const auto start = open == std::string::npos ? open : xml->find('>', open);
    const auto end = start == std::string::npos ? start : xml->find(close, start);
    if (end != std::string::npos) {
      const auto hash = json::parse(req.body)["invoiceHash"].get<std::string>();
      xml->replace(start + 1, end - start - 1, encoding::base64_encode("cleared:" + hash));
    }
    reply(res, 200, Json{{"clearanceStatus", "CLEARED"}, {"clearedInvoice", encoding::base64_encode(*xml)}});
  }

  void production_csids(const httplib::Request& req, httplib::Response& res, const std::string& vat) {
    const auto pair = compliance_pair(req);
    if (!pair) return reply(res, 401, Json{{"message", "unknown compliance credentials"}});
    const auto body = json::try_parse(req.body);
    const Json* rid = body && body->is_object() && body->contains("compliance_request_id")
                          ? &(*body)["compliance_request_id"]
                          : nullptr;
    if (!rid || !rid->is_string() || rid->get<std::string>() != std::to_string(pair->request_id))
      return reply(res, 400,
                   Json{{"code", "Invalid-Request-ID"},
                        {"message", "compliance_request_id is not this credential's"}});
    const std::string der = reissue(pair->der, vat);
    if (der.empty()) return reply(res, 500, Json{{"message", "certificate could not be issued"}});
    const Pair production = new_pair(der, 9234567890000LL + ++issued_);
    {
      std::lock_guard<std::mutex> l(m_);
      production_pairs_[production.token + ":" + production.secret] = production;
    }
    reply(res, 200,
          Json{{"requestID", production.request_id},
               {"tokenType",
                "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3"},
               {"dispositionMessage", "ISSUED"},
               {"binarySecurityToken", production.token},
               {"secret", production.secret}});
  }

  // The compliance certificate's subject, key and extensions under a new serial number; vat, when
  // given, replaces the UID entries of its alternative name.
  std::string reissue(const std::string& compliance_der, const std::string& vat) {
    if (!ca_cert_) return {};
    const unsigned char* p = reinterpret_cast<const unsigned char*>(compliance_der.data());
    std::unique_ptr<X509, X509Free> like(d2i_X509(nullptr, &p, static_cast<long>(compliance_der.size())));
    if (!like) return {};
    std::unique_ptr<X509, X509Free> cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 5000 + issued_.load());
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
    X509_set_subject_name(cert.get(), X509_get_subject_name(like.get()));
    X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert_.get()));
    X509_set_pubkey(cert.get(), X509_get0_pubkey(like.get()));
    for (int i = 0; i < X509_get_ext_count(like.get()); ++i)
      X509_add_ext(cert.get(), X509_get_ext(like.get(), i), -1);
    if (!vat.empty()) {
      auto* names =
          static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(like.get(), NID_subject_alt_name, nullptr, nullptr));
      for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
        if (g->type != GEN_DIRNAME) continue;
        for (int k; (k = X509_NAME_get_index_by_NID(g->d.directoryName, NID_userId, -1)) >= 0;)
          X509_NAME_ENTRY_free(X509_NAME_delete_entry(g->d.directoryName, k));
        X509_NAME_add_entry_by_NID(g->d.directoryName, NID_userId, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(vat.c_str()), -1, -1, 0);
      }
      if (names) {
        X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names, 0, X509V3_ADD_REPLACE);
        GENERAL_NAMES_free(names);
      }
    }
    return signed_der(cert.get());
  }

  // The certificate signed with the stand-in's CA key, in DER; "" when it cannot be signed.
  std::string signed_der(X509* cert) const {
    if (X509_sign(cert, ca_key_.get(), EVP_sha256()) <= 0) return {};
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert, &out);
    if (len <= 0) return {};
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return der;
  }

  Options o_;
  std::mutex m_;
  std::map<std::string, Pair> compliance_pairs_;
  std::map<std::string, Pair> production_pairs_;
  std::mutex log_m_;
  std::map<std::string, std::deque<Json>> scripted_;
  std::unique_ptr<X509, X509Free> ca_cert_;
  std::unique_ptr<EVP_PKEY, KeyFree> ca_key_;
  std::atomic<long long> issued_{0};
  std::atomic<long long> checked_{0};
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::map<std::string, std::string*> flags = {
      {"--port-file", &o.port_file}, {"--log", &o.log},       {"--cert", &o.cert},        {"--key", &o.key},
      {"--ca-cert", &o.ca_cert},     {"--ca-key", &o.ca_key}, {"--scenario", &o.scenario}};
  for (int i = 1; i + 1 < argc; i += 2) {
    auto it = flags.find(argv[i]);
    if (it == flags.end()) {
      std::cerr << "fake_authority: unknown option " << argv[i] << "\n";
      return 2;
    }
    *it->second = argv[i + 1];
  }
  if (o.port_file.empty() || o.log.empty()) {
    std::cerr << "fake_authority: --port-file and --log are required\n";
    return 2;
  }
  try {
    Authority authority(o);
    std::unique_ptr<httplib::Server> server;
    if (!o.cert.empty()) {
      server = std::make_unique<httplib::SSLServer>(o.cert.c_str(), o.key.c_str());
    } else {
      server = std::make_unique<httplib::Server>();
    }
    if (!server->is_valid()) throw std::runtime_error("server could not be set up");
    server->new_task_queue = [] { return new tavek::fakes::ThreadPerConnection(); };
    server->set_keep_alive_max_count(1);
    server->set_payload_max_length(64u * 1024 * 1024);
    auto handler = [&authority](const httplib::Request& req, httplib::Response& res) {
      authority.serve(req, res);
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    const int port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("no port");
    files::atomic_write(o.port_file, std::to_string(port));
    server->listen_after_bind();
  } catch (const std::exception& e) {
    std::cerr << "fake_authority: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
