// The current QR of a signed document against its floors in the same run: the whole rebuild
// against the same two OpenSSL runs through the process runner, and the certificate-signature
// reader against Base64 decoding and the OpenSSL library's own parse. The certificate and the
// signed text are made with the OpenSSL library.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/files.h"
#include "bench/ratio_reporter.h"
#include "platform/process.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/documents/der.h"
#include "server/einvoice/documents/signed_qr.h"

namespace {

namespace fs = std::filesystem;
using namespace tavek;

// The inputs both sides of each ratio share, made once: a self-signed certificate as Base64 text,
// a signed invoice that embeds it, and the settings for starting OpenSSL. An empty openssl path
// means that no command line was found, and the benchmarks that start processes test it to skip
// themselves.
struct World {
  files::TempDir dir{"tavek-qr-bench-"};
  einvoice::ToolchainSettings settings;
  std::string openssl;
  std::string cert_body;
  std::string signed_xml;
  fs::path work;

  World() {
    const auto found = platform::find_on_path("openssl");
    if (!found) return;
    // The executable path is resolved through symbolic links, while PATH below keeps the directory
    // where the command was found.
    openssl = fs::canonical(*found).string();
    work = dir / "work";
    fs::create_directories(work);
    // PATH is the only variable set. run() passes this same environment, so both sides of the
    // first ratio start OpenSSL alike.
    settings.env = {{"PATH", found->parent_path().string()}};

    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 32);
    // Valid from now for 86400 seconds, one day.
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("EGS-1"), -1,
                               -1, 0);
    // The issuer is the subject itself and the signing key is the certificate's own, which makes
    // it self-signed.
    X509_set_issuer_name(x, name);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer and returns its length, so the buffer
    // must be released with OPENSSL_free once it has been copied.
    const int n = i2d_X509(x, &der);
    cert_body =
        encoding::base64_encode(std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n)));
    OPENSSL_free(der);

    // A signature value over some bytes, as the SDK places it in the document.
    const std::string data = "canonical invoice bytes";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // With no output buffer this call only reports the largest possible size. The second call
    // signs and sets the real size, which varies for a DER-coded ECDSA signature: of 72 bytes
    // reserved, 70 or 71 may be used, hence the resize.
    EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(size, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    sig.resize(size);
    EVP_MD_CTX_free(ctx);
    X509_free(x);
    EVP_PKEY_free(key);

    // The prefixes are bound to the namespace constants of the e-invoice code. The signature value
    // was made over the separate bytes above, not over this text, and the digest is a fixed
    // literal.
    signed_xml =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Invoice xmlns=\"urn:i\" xmlns:cac=\"") +
        einvoice::ZATCA_CAC_NS + "\" xmlns:cbc=\"" + einvoice::ZATCA_CBC_NS + "\" xmlns:ds=\"" +
        einvoice::kXmlDsigNs +
        "\">\n  <ds:Signature><ds:SignedInfo><ds:Reference Id=\"invoiceSignedData\" URI=\"\">"
        "<ds:DigestValue>xlTa1ER3r6dT6AhzPsfqgXi7G23HznbU+soKjmiclDw=</ds:DigestValue></ds:Reference>"
        "</ds:SignedInfo><ds:SignatureValue>" +
        encoding::base64_encode(sig) + "</ds:SignatureValue><ds:KeyInfo><ds:X509Data><ds:X509Certificate>" +
        cert_body +
        "</ds:X509Certificate></ds:X509Data></ds:KeyInfo></ds:Signature>\n"
        "  <cbc:IssueDate>2025-03-02</cbc:IssueDate>\n  <cbc:IssueTime>08:00:00</cbc:IssueTime>\n"
        "  <cac:AccountingSupplierParty><cac:Party><cac:PartyTaxScheme><cbc:CompanyID>399999999900003"
        "</cbc:CompanyID></cac:PartyTaxScheme><cac:PartyLegalEntity><cbc:RegistrationName>متجر الحي"
        "</cbc:RegistrationName></cac:PartyLegalEntity></cac:Party></cac:AccountingSupplierParty>\n"
        "  <cac:TaxTotal><cbc:TaxAmount>5.00</cbc:TaxAmount></cac:TaxTotal>\n"
        "  <cac:LegalMonetaryTotal><cbc:TaxInclusiveAmount>38.33</cbc:TaxInclusiveAmount>"
        "</cac:LegalMonetaryTotal>\n</Invoice>\n";
  }
};

// Built on the first call and kept until the program ends.
World& world() {
  static World w;
  return w;
}

// Runs OpenSSL with the given arguments in the shared work directory, with a limit of 20 seconds.
// The executable goes first in argv, followed by the arguments. The caller has to check ok().
platform::RunResult run(const std::vector<std::string>& args) {
  platform::RunOptions o;
  o.argv = {world().openssl};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = world().work;
  o.env = world().settings.env;
  o.timeout_seconds = 20;
  o.merge_output = true;
  return platform::run(o);
}

// The skip test calls world() ahead of the loop, so the set-up is not timed.
void BM_CurrentQr(benchmark::State& state) {
  if (world().openssl.empty()) return state.SkipWithError("needs the openssl command line");
  for (auto _ : state) {
    einvoice::SignedQr qr = einvoice::zatca_current_qr_from_signed_xml(world().signed_xml, world().openssl,
                                                                       world().work, world().settings);
    benchmark::DoNotOptimize(qr);
  }
}

// The floor for the rebuild: two processes and the files they exchange. The PEM text is the same
// in every round and is made before the loop.
void BM_TwoOpensslRuns(benchmark::State& state) {
  if (world().openssl.empty()) return state.SkipWithError("needs the openssl command line");
  const fs::path cert = world().work / "floor-cert.pem";
  const fs::path pub = world().work / "floor-pub.pem";
  const fs::path der = world().work / "floor-pub.der";
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // PEM wraps Base64 at 64 characters, and substr shortens the last piece: 700 characters give ten
  // full lines and one of 60.
  for (std::size_t at = 0; at < world().cert_body.size(); at += 64)
    pem += world().cert_body.substr(at, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";
  for (auto _ : state) {
    files::write_in_place(cert, pem);
    // Prints the certificate's public key as PEM; -noout leaves out the certificate itself. That
    // output is the input file of the second run, which converts the key to DER.
    const platform::RunResult first = run({"x509", "-in", cert.string(), "-pubkey", "-noout"});
    files::write_in_place(pub, first.out);
    const platform::RunResult second =
        run({"pkey", "-pubin", "-in", pub.string(), "-outform", "DER", "-out", der.string()});
    // A benchmark marked this way is reported as an error, and RatioReporter stores no time for
    // it.
    if (!first.ok() || !second.ok()) state.SkipWithError("openssl failed");
    benchmark::DoNotOptimize(files::read(der));
    // Removed inside the timed loop, so each round creates its files anew.
    for (const fs::path& p : {cert, pub, der}) fs::remove(p);
  }
}

// Times the project's own reader, which takes the Base64 body and gives back the signature bytes.
void BM_CertificateSignature(benchmark::State& state) {
  for (auto _ : state) {
    std::string sig = einvoice::zatca_certificate_signature_der(world().cert_body);
    benchmark::DoNotOptimize(sig);
  }
}

void BM_LibrarySignature(benchmark::State& state) {
  for (auto _ : state) {
    // Decoding is inside the loop because the reader it is compared with also starts from Base64.
    const std::string der = encoding::base64_decode(world().cert_body).value();
    // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    const ASN1_BIT_STRING* bits = nullptr;
    X509_get0_signature(&bits, nullptr, x);
    // The bit string belongs to the certificate object, so its bytes are copied before X509_free.
    std::string sig(reinterpret_cast<const char*>(ASN1_STRING_get0_data(bits)),
                    static_cast<std::size_t>(ASN1_STRING_length(bits)));
    benchmark::DoNotOptimize(sig);
    X509_free(x);
  }
}

BENCHMARK(BM_CurrentQr)->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
BENCHMARK(BM_TwoOpensslRuns)->Unit(benchmark::kMillisecond)->MinTime(3)->Repetitions(3);
// Microseconds on both sides of this pair: print_ratio divides the converted times, so 2 ms
// against 500 us would come out as 0.004 instead of 4.
BENCHMARK(BM_CertificateSignature)->Unit(benchmark::kMicrosecond)->MinTime(1)->Repetitions(3);
BENCHMARK(BM_LibrarySignature)->Unit(benchmark::kMicrosecond)->MinTime(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  // Without the openssl command both sides were skipped and have no time, so this line is not
  // printed.
  reporter.print_ratio("current QR / its two openssl runs", "BM_CurrentQr", "BM_TwoOpensslRuns");
  reporter.print_ratio("certificate signature / Base64 and the library's parse", "BM_CertificateSignature",
                       "BM_LibrarySignature");
  return 0;
}
