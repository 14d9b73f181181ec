// Stand-in for the authority's SDK command line. "-h" prints the banner; every run appends one JSON
// line to its log: the arguments, the working folder, the five variables the server sets for the
// SDK, whether the certificate and key that SDK_CONFIG names exist, with their modes, and the
// certificate's text.
//
// "-sign -qr -invoice IN -signedinvoice OUT" signs like the real tool: it needs certPath and
// privateKeyPath of SDK_CONFIG (exit 3 without them), writes OUT as IN with an ext:UBLExtensions
// first child holding a ds:Signature (the invoiceSignedData reference whose digest is the invoice
// hash, a second reference, the ECDSA-SHA256 signature value over the hashed bytes and the
// certificate) and a QR in the older layout of its own, keeps a copy beside its log, and prints
// "INVOICE HASH = <hash>". "-generateHash -invoice F" prints "*** INVOICE HASH = <hash>" of F. The
// hash is the Base64 SHA-256 of the document's C14N 1.1 form without ext:UBLExtensions, cac:Signature
// and the QR's reference.
//
// Knobs come from fake-sdk.json beside the jar it runs for (TAVEK_FAKE_SDK_JAR, set by the fake
// java) or beside itself: "banner", "exit", "sleep" (seconds), "log", "label" (the hash line's label:
// "HASH", or "none" for no hash line), "hash" (printed instead of the real one), "noOutput" (no
// signed file), "filler" (that many characters printed before the hash line), "certColumns" (the
// certificate written in lines of that width), and "runs": a list whose n-th object overrides the
// members for the n-th run (counted in fake-sdk.count beside the knobs). A variable
// TAVEK_FAKE_SDK_BANNER, _EXIT, _SLEEP or _LOG overrides its member.
#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json_text.h"
#include "server/einvoice/constants.h"

namespace fs = std::filesystem;
using tavek::Json;

namespace {

constexpr const char* kExtNs = tavek::einvoice::ZATCA_EXT_NS;
constexpr const char* kCacNs = tavek::einvoice::ZATCA_CAC_NS;
constexpr const char* kCbcNs = tavek::einvoice::ZATCA_CBC_NS;
constexpr const char* kDsNs = "http://www.w3.org/2000/09/xmldsig#";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct Knobs {
  Json values = Json::object();
  fs::path dir;  // where fake-sdk.json was found
};

Knobs knobs() {
  const std::string jar = env("TAVEK_FAKE_SDK_JAR");
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  for (const fs::path& dir : {jar.empty() ? fs::path() : fs::path(jar).parent_path(), self.parent_path()}) {
    if (dir.empty()) continue;
    if (auto text = tavek::files::read(dir / "fake-sdk.json")) {
      if (auto parsed = tavek::json::try_parse(*text); parsed && parsed->is_object()) return {*parsed, dir};
    }
  }
  return {};
}

// The members of this run: the file's, then the run's own entry of "runs".
Json run_knobs(const Knobs& k) {
  Json out = k.values;
  if (k.dir.empty()) return out;
  const fs::path counter = k.dir / "fake-sdk.count";
  int n = 0;
  if (auto text = tavek::files::read(counter)) n = std::atoi(text->c_str());
  tavek::files::write_in_place(counter, std::to_string(n + 1));
  if (out.contains("runs") && out["runs"].is_array() && static_cast<std::size_t>(n) < out["runs"].size()) {
    const Json over = out["runs"][static_cast<std::size_t>(n)];
    if (over.is_object()) {
      for (const auto& item : over.items()) out[item.key()] = item.value();
    }
  }
  return out;
}

std::string knob(const Json& k, const char* member, const char* variable, const std::string& fallback) {
  if (variable != nullptr) {
    if (std::string v = env(variable); !v.empty()) return v;
  }
  if (k.contains(member))
    return k[member].is_string() ? k[member].get<std::string>() : tavek::json::compact(k[member]);
  return fallback;
}

std::string config_path(const Json& config, const char* member) {
  return config.is_object() && config.contains(member) && config[member].is_string()
             ? config[member].get<std::string>()
             : std::string();
}

Json file_facts(const std::string& path) {
  Json out = Json::object();
  struct stat st {};
  const bool exists = !path.empty() && ::stat(path.c_str(), &st) == 0;
  out["path"] = path;
  out["exists"] = exists;
  out["mode"] = exists ? Json(static_cast<int>(st.st_mode & 07777)) : Json(nullptr);
  return out;
}

// ---- The document ------------------------------------------------------------------------------

bool is(const xmlNode* n, const char* ns, const char* name) {
  return n->type == XML_ELEMENT_NODE && n->ns != nullptr && n->ns->href != nullptr &&
         std::string(reinterpret_cast<const char*>(n->ns->href)) == ns &&
         std::string(reinterpret_cast<const char*>(n->name)) == name;
}

std::string content(const xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return s;
}

const xmlNode* first_child(const xmlNode* parent, const char* ns, const char* name) {
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next) {
    if (is(c, ns, name)) return c;
  }
  return nullptr;
}

bool is_qr_reference(const xmlNode* n) {
  if (!is(n, kCacNs, "AdditionalDocumentReference")) return false;
  const xmlNode* id = first_child(n, kCbcNs, "ID");
  return id != nullptr && content(id) == "QR";
}

struct Doc {
  xmlDocPtr doc = nullptr;
  explicit Doc(const std::string& text)
      : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET)) {}
  ~Doc() {
    if (doc != nullptr) xmlFreeDoc(doc);
  }
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;
  xmlNodePtr root() const { return doc ? xmlDocGetRootElement(doc) : nullptr; }
};

// The bytes the invoice hash covers: the document without its signature parts and its QR, in C14N
// 1.1 with comments.
std::optional<std::string> hashed_bytes(const std::string& text) {
  Doc d(text);
  if (d.root() == nullptr) return std::nullopt;
  std::vector<xmlNodePtr> gone;
  for (xmlNodePtr c = d.root()->children; c != nullptr; c = c->next) {
    if (is(c, kExtNs, "UBLExtensions") || is(c, kCacNs, "Signature") || is_qr_reference(c)) gone.push_back(c);
  }
  for (xmlNodePtr n : gone) {
    xmlUnlinkNode(n);
    xmlFreeNode(n);
  }
  xmlChar* out = nullptr;
  const int size = xmlC14NDocDumpMemory(d.doc, nullptr, XML_C14N_1_1, nullptr, 1, &out);
  if (size < 0) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
  xmlFree(out);
  return bytes;
}

std::optional<std::string> invoice_hash(const std::string& text) {
  const auto bytes = hashed_bytes(text);
  if (!bytes) return std::nullopt;
  return tavek::encoding::base64_encode(tavek::crypto::sha256(*bytes));
}

// ---- Signing -----------------------------------------------------------------------------------

struct Material {
  std::string cert_body;  // Base64 of the DER, one line
  std::string cert_der;
  EVP_PKEY* key = nullptr;
  ~Material() { EVP_PKEY_free(key); }
};

bool load_material(const std::string& cert_path, const std::string& key_path, Material& m) {
  const auto cert = tavek::files::read(cert_path);
  const auto key = tavek::files::read(key_path);
  if (!cert || !key) return false;
  for (char ch : *cert) {
    if (ch != '\n' && ch != '\r' && ch != ' ') m.cert_body.push_back(ch);
  }
  const auto der = tavek::encoding::base64_decode(m.cert_body);
  std::string key_body;
  for (char ch : *key) {
    if (ch != '\n' && ch != '\r' && ch != ' ') key_body.push_back(ch);
  }
  const auto key_der = tavek::encoding::base64_decode(key_body);
  if (!der || !key_der) return false;
  m.cert_der = *der;
  const auto* p = reinterpret_cast<const unsigned char*>(key_der->data());
  m.key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_der->size()));
  return m.key != nullptr;
}

std::string ecdsa_sha256(EVP_PKEY* key, const std::string& data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t size = 0;
  std::string sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size()) ==
          1) {
    sig.resize(size);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
      sig.resize(size);
    } else {
      sig.clear();
    }
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string public_key_der(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int n = i2d_PUBKEY(key, &out);
  std::string der = n > 0 ? std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n)) : "";
  OPENSSL_free(out);
  return der;
}

void record(std::string& buffer, int tag, const std::string& bytes) {
  buffer.push_back(static_cast<char>(tag));
  buffer.push_back(static_cast<char>(bytes.size() & 0xFF));
  buffer += bytes.substr(0, 255);
}

xmlNodePtr add(xmlNodePtr parent, xmlNsPtr ns, const char* name, const std::string& text = "") {
  return xmlNewTextChild(parent, ns, reinterpret_cast<const xmlChar*>(name),
                         text.empty() ? nullptr : reinterpret_cast<const xmlChar*>(text.c_str()));
}

void set_attr(xmlNodePtr n, const char* name, const char* value) {
  xmlNewProp(n, reinterpret_cast<const xmlChar*>(name), reinterpret_cast<const xmlChar*>(value));
}

std::string columns(const std::string& body, std::size_t width) {
  if (width == 0) return body;
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += width) {
    if (at > 0) out += "\n";
    out += body.substr(at, width);
  }
  return out;
}

// The signed document, or "" when the input is no document.
std::string sign(const std::string& input, const Material& m, const std::string& hash,
                 std::size_t cert_columns) {
  const auto bytes = hashed_bytes(input);
  if (!bytes) return "";
  Doc d(input);
  xmlNodePtr root = d.root();
  xmlNsPtr ext = xmlSearchNsByHref(d.doc, root, reinterpret_cast<const xmlChar*>(kExtNs));
  if (ext == nullptr) ext = xmlNewNs(root, reinterpret_cast<const xmlChar*>(kExtNs), BAD_CAST "ext");
  xmlNodePtr extensions = xmlNewNode(ext, BAD_CAST "UBLExtensions");
  if (root->children != nullptr) {
    xmlAddPrevSibling(root->children, extensions);
  } else {
    xmlAddChild(root, extensions);
  }
  xmlNodePtr holder = add(add(extensions, ext, "UBLExtension"), ext, "ExtensionContent");
  xmlNodePtr signature = xmlNewChild(holder, nullptr, BAD_CAST "Signature", nullptr);
  xmlNsPtr ds = xmlNewNs(signature, reinterpret_cast<const xmlChar*>(kDsNs), BAD_CAST "ds");
  xmlSetNs(signature, ds);
  set_attr(signature, "Id", "signature");
  xmlNodePtr info = add(signature, ds, "SignedInfo");
  set_attr(add(info, ds, "CanonicalizationMethod"), "Algorithm", "http://www.w3.org/2006/12/xml-c14n11");
  set_attr(add(info, ds, "SignatureMethod"), "Algorithm",
           "http://www.w3.org/2001/04/xmldsig-more#ecdsa-sha256");
  xmlNodePtr invoice_ref = add(info, ds, "Reference");
  set_attr(invoice_ref, "Id", "invoiceSignedData");
  set_attr(invoice_ref, "URI", "");
  set_attr(add(invoice_ref, ds, "DigestMethod"), "Algorithm", "http://www.w3.org/2001/04/xmlenc#sha256");
  add(invoice_ref, ds, "DigestValue", hash);
  xmlNodePtr props_ref = add(info, ds, "Reference");
  set_attr(props_ref, "Type", "http://www.w3.org/2000/09/xmldsig#SignatureProperties");
  set_attr(props_ref, "URI", "#xadesSignedProperties");
  set_attr(add(props_ref, ds, "DigestMethod"), "Algorithm", "http://www.w3.org/2001/04/xmlenc#sha256");
  add(props_ref, ds, "DigestValue", tavek::encoding::base64_encode(tavek::crypto::sha256(m.cert_der)));
  const std::string signature_value = ecdsa_sha256(m.key, *bytes);
  add(signature, ds, "SignatureValue", tavek::encoding::base64_encode(signature_value));
  add(add(add(signature, ds, "KeyInfo"), ds, "X509Data"), ds, "X509Certificate",
      columns(m.cert_body, cert_columns));

  // The older layout: the phase-one tags as they were, the hash, then the public key and the
  // signature's two halves.
  for (xmlNodePtr c = root->children; c != nullptr; c = c->next) {
    if (!is_qr_reference(c)) continue;
    for (xmlNodePtr a = c->children; a != nullptr; a = a->next) {
      if (!is(a, kCacNs, "Attachment")) continue;
      for (xmlNodePtr o = a->children; o != nullptr; o = o->next) {
        if (!is(o, kCbcNs, "EmbeddedDocumentBinaryObject")) continue;
        std::string tlv = tavek::encoding::base64_decode(content(o)).value_or("");
        record(tlv, 6, hash);
        record(tlv, 7, public_key_der(m.key));
        const std::size_t half = signature_value.size() / 2;
        record(tlv, 8, signature_value.substr(0, half));
        record(tlv, 9, signature_value.substr(half));
        xmlNodeSetContent(o, reinterpret_cast<const xmlChar*>(tavek::encoding::base64_encode(tlv).c_str()));
      }
    }
    break;
  }
  xmlChar* out = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(d.doc, &out, &size, "UTF-8");
  std::string text(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
  xmlFree(out);
  return text;
}

std::string filler(std::size_t n) {
  static const std::u32string kPattern = U"ب0123456789";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const char32_t cp = kPattern[i % kPattern.size()];
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string arg_after(int argc, char** argv, const std::string& flag) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == flag) return argv[i + 1];
  }
  return "";
}

bool has_arg(int argc, char** argv, const std::string& flag) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

void print_hash(const Json& k, const std::string& standard_label, const std::string& hash) {
  const std::string label = knob(k, "label", nullptr, standard_label);
  if (label == "none") return;
  std::printf("%s = %s\n", label.c_str(), knob(k, "hash", nullptr, hash).c_str());
}

// The invoice named by -invoice and its hash; false, with the refusal printed, when either cannot be
// had.
bool read_invoice(int argc, char** argv, std::string& text, std::string& hash) {
  const auto input = tavek::files::read(arg_after(argc, argv, "-invoice"));
  const auto h = input ? invoice_hash(*input) : std::nullopt;
  if (!h) {
    std::printf("cannot read the invoice\n");
    std::fflush(stdout);
    return false;
  }
  text = *input;
  hash = *h;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const Knobs found = knobs();
  const Json k = run_knobs(found);
  Json line = Json::object();
  Json args = Json::array();
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  line["argv"] = args;
  std::error_code ec;
  line["cwd"] = fs::current_path(ec).string();
  Json vars = Json::object();
  for (const char* name : {"JAVA_HOME", "FATOORA_HOME", "TAVEK_ZATCA_SDK_ROOT", "SDK_CONFIG", "PATH"}) {
    const char* v = std::getenv(name);
    vars[name] = v ? Json(v) : Json(nullptr);
  }
  line["env"] = vars;
  line["jar"] = env("TAVEK_FAKE_SDK_JAR");
  Json config;
  if (auto text = tavek::files::read(env("SDK_CONFIG")))
    config = tavek::json::try_parse(*text).value_or(Json());
  const std::string cert_path = config_path(config, "certPath");
  const std::string key_path = config_path(config, "privateKeyPath");
  line["cert"] = file_facts(cert_path);
  line["key"] = file_facts(key_path);
  line["certificate"] = tavek::files::read(cert_path).value_or("");

  const std::string log = knob(k, "log", "TAVEK_FAKE_SDK_LOG", "");
  if (!log.empty()) tavek::files::append(log, tavek::json::compact(line) + "\n");
  if (const double sleep = std::atof(knob(k, "sleep", "TAVEK_FAKE_SDK_SLEEP", "0").c_str()); sleep > 0)
    std::this_thread::sleep_for(std::chrono::duration<double>(sleep));
  if (has_arg(argc, argv, "-h")) {
    std::printf("%s\n", knob(k, "banner", "TAVEK_FAKE_SDK_BANNER", "ZATCA E-Invoice Java SDK 3.0.8").c_str());
    std::printf("usage: fatoora [options]\n");
  }
  if (const long n = std::atol(knob(k, "filler", nullptr, "0").c_str()); n > 0) {
    std::printf("%s\n", filler(static_cast<std::size_t>(n)).c_str());
  }
  const int exit_status = std::atoi(knob(k, "exit", "TAVEK_FAKE_SDK_EXIT", "0").c_str());

  if (has_arg(argc, argv, "-sign") && has_arg(argc, argv, "-signedinvoice")) {
    Material m;
    if (cert_path.empty() || key_path.empty() || !load_material(cert_path, key_path, m)) {
      std::printf("certificate or private key missing\n");
      std::fflush(stdout);
      return 3;
    }
    std::string input;
    std::string hash;
    if (!read_invoice(argc, argv, input, hash)) return 4;
    const std::size_t cert_columns =
        static_cast<std::size_t>(std::atol(knob(k, "certColumns", nullptr, "0").c_str()));
    const std::string signed_text = sign(input, m, hash, cert_columns);
    if (knob(k, "noOutput", nullptr, "false") != "true") {
      tavek::files::write_in_place(arg_after(argc, argv, "-signedinvoice"), signed_text);
    }
    if (!log.empty())
      tavek::files::write_in_place(fs::path(log).parent_path() / "fake-sdk-signed.xml", signed_text);
    print_hash(k, "INVOICE HASH", hash);
  } else if (has_arg(argc, argv, "-generateHash")) {
    std::string input;
    std::string hash;
    if (!read_invoice(argc, argv, input, hash)) return 4;
    print_hash(k, "*** INVOICE HASH", hash);
  }
  std::fflush(stdout);
  return exit_status;
}
