#include "server/einvoice/credentials/csr_generation.h"

#include <sstream>
#include <stdexcept>
#include <system_error>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/local_secret.h"
#include "server/dates.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/credentials/csr_config.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/toolchain/java_runtime.h"
#include "server/einvoice/toolchain/sdk_layout.h"
#include "server/einvoice/toolchain/toolchain.h"
#include "server/einvoice/toolchain/workspace.h"
#include "server/store/audit.h"

namespace tavek::einvoice {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCsrSource = "openssl_zatca_profile";

void remove_quietly(const fs::path& p) noexcept {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

platform::RunResult run_openssl(const std::string& openssl, const std::vector<std::string>& args,
                                const fs::path& workspace, const ToolchainSettings& settings) {
  platform::RunOptions o;
  o.argv.push_back(openssl);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = workspace;
  o.env = settings.env;
  o.timeout_seconds = settings.openssl_timeout;
  o.merge_output = true;
  return platform::run(o);
}

std::string run_failure(const platform::RunResult& run, const ToolchainSettings& settings) {
  if (!run.started) return run.start_error;
  if (run.timed_out) {
    std::ostringstream s;
    s << "OpenSSL did not finish within " << settings.openssl_timeout << " seconds and was stopped";
    return s.str();
  }
  return "";
}

std::string output_tail(const std::string& raw_output, std::size_t n) {
  return text::cut_tail(text::decode_replacing(raw_output), n);
}

void WorkFileGuard::remove_all() noexcept {
  for (const fs::path& p : files_) remove_quietly(p);
}

std::string read_ascii_text(const fs::path& path) {
  const std::optional<std::string> bytes = files::read(path);
  if (!bytes) throw std::runtime_error("cannot read " + path.string());
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    const auto b = static_cast<unsigned char>((*bytes)[i]);
    if (b > 0x7f) {
      std::ostringstream s;
      s << path.string() << " is not ASCII text (byte 0x" << std::hex << static_cast<int>(b) << std::dec
        << " at offset " << i << ")";
      throw ValueError(s.str());
    }
  }
  std::string lf;
  lf.reserve(bytes->size());
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    const char ch = (*bytes)[i];
    if (ch == '\r') {
      lf += '\n';
      if (i + 1 < bytes->size() && (*bytes)[i + 1] == '\n') ++i;
    } else {
      lf += ch;
    }
  }
  return text::trim(lf);
}

namespace {

// The work files of one request generation in the tenant's workspace.
struct CsrWork {
  fs::path folder;
  fs::path cfg;
  fs::path key_file;
  fs::path csr_file;
};

// The key, then the request from the written configuration, then the request's own signature check.
void run_key_and_request(const std::string& openssl, const CsrWork& w, const ToolchainSettings& settings) {
  const platform::RunResult key_run = run_openssl(
      openssl, {"ecparam", "-name", "secp256k1", "-genkey", "-noout", "-out", w.key_file.string()}, w.folder,
      settings);
  if (std::string why = run_failure(key_run, settings); !why.empty()) {
    throw ValueError("تعذر تشغيل OpenSSL لإنشاء مفتاح secp256k1: " + why);
  }
  if (key_run.exit_code != 0 || !files::exists_quietly(w.key_file)) {
    throw ValueError("فشل إنشاء المفتاح الخاص secp256k1 بواسطة OpenSSL: " + output_tail(key_run.out, 1000));
  }

  const platform::RunResult req_run =
      run_openssl(openssl,
                  {"req", "-new", "-sha256", "-key", w.key_file.string(), "-extensions", "v3_req", "-config",
                   w.cfg.string(), "-out", w.csr_file.string()},
                  w.folder, settings);
  if (std::string why = run_failure(req_run, settings); !why.empty()) {
    throw ValueError("تعذر تشغيل OpenSSL لتوليد CSR: " + why);
  }
  if (req_run.exit_code != 0 || !files::exists_quietly(w.csr_file)) {
    throw ValueError("فشل توليد CSR بواسطة OpenSSL وفق ملف ZATCA: " + output_tail(req_run.out, 1200));
  }

  const platform::RunResult verify_run =
      run_openssl(openssl, {"req", "-in", w.csr_file.string(), "-noout", "-verify"}, w.folder, settings);
  std::string verify_detail = run_failure(verify_run, settings);
  if (verify_detail.empty() && verify_run.exit_code != 0)
    verify_detail = text::decode_replacing(verify_run.out);
  if (!verify_run.ok()) {
    throw ValueError("CSR تم إنشاؤه لكن فشل التحقق المحلي من توقيعه: " + text::cut_tail(verify_detail, 1000));
  }
}

struct CsrOutput {
  std::string csr_pem;
  std::string key_pem;
};

// The PEM texts OpenSSL wrote, refused unless they look like a request and a private key.
CsrOutput read_outputs(const CsrWork& w) {
  CsrOutput out{read_ascii_text(w.csr_file), read_ascii_text(w.key_file)};
  if (out.csr_pem.find("BEGIN CERTIFICATE REQUEST") == std::string::npos &&
      out.csr_pem.find("BEGIN NEW CERTIFICATE REQUEST") == std::string::npos) {
    throw ValueError("OpenSSL لم ينتج CSR بصيغة PEM");
  }
  if (out.key_pem.find("BEGIN") == std::string::npos ||
      out.key_pem.find("PRIVATE KEY") == std::string::npos) {
    throw ValueError("OpenSSL لم ينتج مفتاحًا خاصًا بصيغة PEM");
  }
  return out;
}

}  // namespace

Json zatca_generate_csr(store::LockedConnection& c, std::int64_t tenant_id,
                        const ToolchainSettings& settings) {
  const Json company = zatca_company(c, tenant_id);
  const store::Row row = zatca_profile_row(c, tenant_id);
  const Json profile = zatca_profile_identity(row);
  if (const auto problems = zatca_profile_validate(profile, company); !problems.empty()) {
    throw ValueError(join_messages(problems, " • "));
  }
  const std::string openssl = zatca_openssl_executable(settings);
  if (openssl.empty()) {
    throw ValueError(
        "OpenSSL مطلوب لتوليد CSR في RC2.9.6. ثبّت Git for Windows أو OpenSSL ثم اضغط تحديث الحالة.");
  }

  CsrWork w;
  w.folder = zatca_workspace(tenant_id);
  w.cfg = w.folder / "csr-config.cnf";
  w.key_file = w.folder / "openssl-private-key.pem";
  w.csr_file = w.folder / "openssl-taxpayer.csr";
  // Leftovers of an interrupted run go first. From here on the guard removes all three files on
  // every way out, so the clear key never stays on disk, whatever fails.
  for (const fs::path& p : {w.cfg, w.key_file, w.csr_file}) remove_quietly(p);
  WorkFileGuard work({w.key_file, w.csr_file, w.cfg});

  // A work file of one call: written in place, without the flushes that a kept file needs.
  files::write_in_place(w.cfg, zatca_csr_config_text(profile, company), 0600);
  run_key_and_request(openssl, w, settings);
  const CsrOutput made = read_outputs(w);
  const std::string stored_pem = made.csr_pem + "\n";
  const std::string csr_base64 = encoding::base64_encode(stored_pem);
  if (!csr_base64.starts_with("LS0")) throw ValueError("تعذر تجهيز CSR بصيغة Base64(PEM) المطلوبة");
  const std::string protected_key = platform::protect_local_secret(Json(made.key_pem + "\n"));

  c.execute(
      "UPDATE zatca_security_profiles SET csr_pem=?,csr_base64=?,csr_template=?,csr_source=?,"
      "private_key_protected=?,compliance_request_id=?,compliance_token=?,compliance_secret=?,"
      "production_token=?,production_secret=?,updated_at=? WHERE tenant_id=?",
      Json::array({stored_pem, csr_base64, ZATCA_SANDBOX_CSR_TEMPLATE, kCsrSource, protected_key, "", "", "",
                   "", "", server::now_iso(), tenant_id}));
  const Json* common_name = value::member(row, "common_name");
  store::audit(
      c, tenant_id, "tenant", "zatca_csr",
      std::string("تم توليد CSR Developer Sandbox بواسطة OpenSSL secp256k1/SHA-256 وفق ملف ZATCA بالقالب ") +
          ZATCA_SANDBOX_CSR_TEMPLATE + " لوحدة " + value::text_form(common_name) +
          " مع حماية المفتاح الخاص محليًا");

  // The SDK takes no part in making the request; its presence and release are only reported.
  const std::string sdk = zatca_sdk_executable(settings);
  const JavaStatus java = zatca_java_status(settings);
  SdkVersion version{"", "unknown"};
  if (!sdk.empty()) version = zatca_sdk_detect_version(sdk, zatca_sdk_cli_jar(sdk), java, settings);

  Json reply = Json::object();
  reply["ok"] = true;
  reply["csrBase64"] = csr_base64;
  reply["csrPem"] = made.csr_pem;
  reply["opensslPath"] = openssl;
  reply["workspace"] = w.folder.string();
  reply["privateKeyProtected"] = true;
  reply["csrSource"] = kCsrSource;
  reply["sdkFound"] = !sdk.empty();
  reply["sdkVersion"] = version.version;
  reply["sdkVersionSource"] = version.source;
  work.remove_all();
  return reply;
}

}  // namespace tavek::einvoice
