// A stand-in for the tax authority's e-invoicing API on 127.0.0.1, HTTPS with the tests' own CA or
// plain HTTP. POST /compliance issues a real certificate for the request it is sent: the one-time
// password must be 4 to 10 digits and the request's own signature must hold; the certificate is
// signed by the CA it is given and copies the request's subject and extensions. A scenario file
// scripts answers per path, which are used in order before the ordinary behaviour comes back.
// Every request is appended to the log as one JSON line (method, path, headers, body) before it is
// answered, and the port is written to a file once the server listens.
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
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "tests/fakes/thread_per_connection.h"

namespace {

using tavek::Json;
namespace encoding = tavek::encoding;
namespace files = tavek::files;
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
    if (answer) return scripted(*answer, res);
    if (req.method == "POST" && req.path == "/compliance") return compliance(req, res);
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
    unsigned char rnd[12];
    RAND_bytes(rnd, sizeof rnd);
    reply(res, 200,
          Json{{"requestID", 1234567890000LL + n},
               {"dispositionMessage", "ISSUED"},
               {"binarySecurityToken", encoding::base64_encode(encoding::base64_encode(der))},
               {"secret",
                "fake-secret-" + encoding::hex_encode(std::string(reinterpret_cast<char*>(rnd), 12))}});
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
    if (X509_sign(cert.get(), ca_key_.get(), EVP_sha256()) <= 0) return {};
    unsigned char* out = nullptr;
    const int len = i2d_X509(cert.get(), &out);
    if (len <= 0) return {};
    std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
    OPENSSL_free(out);
    return der;
  }

  Options o_;
  std::mutex m_;
  std::mutex log_m_;
  std::map<std::string, std::deque<Json>> scripted_;
  std::unique_ptr<X509, X509Free> ca_cert_;
  std::unique_ptr<EVP_PKEY, KeyFree> ca_key_;
  std::atomic<long long> issued_{0};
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
