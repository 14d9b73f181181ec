#include "server/einvoice/documents/signing.h"

#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/einvoice/credentials/sdk_material.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/documents/signed_qr.h"
#include "server/einvoice/toolchain/java_runtime.h"
#include "server/einvoice/toolchain/sdk_invocation.h"
#include "server/einvoice/toolchain/toolchain.h"
#include "server/einvoice/toolchain/workspace.h"
#include "server/store/audit.h"

namespace tavek::einvoice {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFailureTail = 900;
constexpr std::size_t kReplyTail = 1200;

// ---- The hash in the SDK's output --------------------------------------------------------------
// Read by hand rather than by a regular expression: letters fold in ASCII only, and a blank is any
// character of the system's trim set.

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = b0;
    std::size_t n = 1;
    if (b0 >= 0xC0 && b0 < 0xE0 && i + 1 < s.size()) {
      cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      n = 2;
    } else if (b0 >= 0xE0 && b0 < 0xF0 && i + 2 < s.size()) {
      cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      n = 3;
    } else if (b0 >= 0x80) {
      return i;  // no blank of the set lies beyond three bytes
    }
    if (!text::is_trim_space(cp)) return i;
    i += n;
  }
  return i;
}

bool word_at(std::string_view s, std::size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    char ch = s[i + k];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != word[k]) return false;
  }
  return true;
}

bool is_hash_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
         ch == '/' || ch == '=';
}

// Blanks, "=", blanks and the hash itself from i on; no value unless at least one character follows.
std::optional<std::string> hash_after_label(std::string_view s, std::size_t i) {
  i = skip_blanks(s, i);
  if (i >= s.size() || s[i] != '=') return std::nullopt;
  i = skip_blanks(s, i + 1);
  std::size_t end = i;
  while (end < s.size() && is_hash_char(s[end])) ++end;
  if (end == i) return std::nullopt;
  return std::string(s.substr(i, end - i));
}

// The first "INVOICE HASH = value" of the output (or, with hash_alone, also "HASH = value"), leftmost
// first; "" when there is none.
std::string find_hash(std::string_view s, bool hash_alone) {
  for (std::size_t start = 0; start < s.size(); ++start) {
    if (word_at(s, start, "invoice")) {
      const std::size_t after = start + 7;
      const std::size_t k = skip_blanks(s, after);
      if (k > after && word_at(s, k, "hash")) {
        if (auto h = hash_after_label(s, k + 4)) return text::trim(*h);
      }
    }
    if (hash_alone && word_at(s, start, "hash")) {
      if (auto h = hash_after_label(s, start + 4)) return text::trim(*h);
    }
  }
  return "";
}

// ---- SDK runs -------------------------------------------------------------------------------------

struct SdkRunner {
  const SdkExecutionContext& ctx;
  const JavaStatus& java;
  const ToolchainSettings& settings;

  platform::RunResult run(const std::vector<std::string>& args) const {
    platform::RunOptions o;
    o.argv = zatca_sdk_command(ctx, java, args, settings).command;
    o.cwd = fs::path(ctx.launcher).parent_path();
    o.env = ctx.env;
    o.timeout_seconds = settings.sdk_run_timeout;
    o.merge_output = true;
    return platform::run(o);
  }

  // What kept the run from finishing, or "" when it ran to its end.
  std::string failure(const platform::RunResult& r) const {
    if (!r.started) return r.start_error;
    if (r.timed_out) {
      std::ostringstream s;
      s << "ZATCA SDK did not finish within " << settings.sdk_run_timeout << " seconds and was stopped";
      return s.str();
    }
    return "";
  }

  // The first run of a document: whatever keeps it from running is the user's to fix.
  platform::RunResult first(const std::vector<std::string>& args) const {
    platform::RunResult r;
    try {
      r = run(args);
    } catch (const std::exception& e) {
      throw ValueError(std::string("تعذر تشغيل ZATCA SDK: ") + e.what());
    }
    if (const std::string f = failure(r); !f.empty()) throw ValueError("تعذر تشغيل ZATCA SDK: " + f);
    return r;
  }

  // A hash run after a successful first run: its exit status does not count, but a run that could
  // not happen at all is an internal failure.
  std::string hash_output(const std::string& file) const {
    const platform::RunResult r = run({"-generateHash", "-invoice", file});
    if (const std::string f = failure(r); !f.empty()) throw std::runtime_error(f);
    return text::decode_replacing(r.out);
  }
};

// Removes the key file that earlier versions kept in the workspace, after every run.
class LegacyKeyRemover {
 public:
  explicit LegacyKeyRemover(fs::path path) : path_(std::move(path)) {}
  LegacyKeyRemover(const LegacyKeyRemover&) = delete;
  LegacyKeyRemover& operator=(const LegacyKeyRemover&) = delete;
  ~LegacyKeyRemover() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }

 private:
  fs::path path_;
};

// The document to prepare and the tenant's credential of the chosen scope.
struct SigningSubject {
  store::Row row;
  std::string scope;  // "production" or "compliance"
  std::string token;
  std::string mode;  // "simplified" unless the document says otherwise
  bool simplified = true;
};

SigningSubject signing_subject(store::Connection& c, std::int64_t tenant_id, std::int64_t invoice_id,
                               const std::string& credential_scope) {
  std::optional<store::Row> row = c.query_one("SELECT * FROM zatca_invoices WHERE id=? AND tenant_id=?",
                                              Json::array({invoice_id, tenant_id}));
  if (!row) throw ValueError("المستند الإلكتروني غير موجود");
  if (value::member_text(*row, "status") != "draft_unsigned")
    throw ValueError("يمكن تجهيز SDK للمسودة غير الموقعة فقط");

  SigningSubject subject;
  subject.row = std::move(*row);
  const store::Row profile = zatca_profile_row(c, tenant_id);
  subject.scope = text::lower(credential_scope) == "production" ? "production" : "compliance";
  const Json* token_column = value::member(profile, subject.scope + "_token");
  const Json* secret_column = value::member(profile, subject.scope + "_secret");
  subject.token = token_column ? platform::unprotect_local_secret(*token_column) : "";
  const std::string secret = secret_column ? platform::unprotect_local_secret(*secret_column) : "";
  if (subject.token.empty() || secret.empty()) {
    throw ValueError(subject.scope == "production" ? "Test Production CSID غير جاهز"
                                                   : "احصل على Compliance CSID أولًا");
  }
  subject.mode = value::member_text(subject.row, "report_mode");
  if (subject.mode.empty()) subject.mode = "simplified";
  subject.simplified = subject.mode == "simplified";
  return subject;
}

// What one preparation leaves: the SDK's output, the document's hash and, for a simplified
// document, its signed XML and current QR.
struct Prepared {
  std::string output;
  std::string signed_xml;
  std::string qr;
  std::string hash;
  std::string status;
  Json validation = Json::object();
};

// The SDK's work files of one document.
struct WorkFiles {
  fs::path folder;
  fs::path unsigned_file;
  fs::path signed_file;
};

// Signs with the SDK, then replaces its QR by the current nine-tag one; the hash must survive that.
Prepared sign_simplified(const SdkRunner& sdk_runs, const WorkFiles& work, const SigningSubject& subject,
                         const std::string& sdk, const ToolchainSettings& settings) {
  Prepared p;
  const platform::RunResult signing = sdk_runs.first(
      {"-sign", "-qr", "-invoice", work.unsigned_file.string(), "-signedinvoice", work.signed_file.string()});
  p.output = text::decode_replacing(signing.out);
  std::error_code ec;
  if (signing.exit_code != 0 || !fs::exists(work.signed_file, ec)) {
    throw ValueError(
        "فشل توقيع الفاتورة المبسطة عبر SDK. تأكد من شهادة Compliance والمفتاح الخاص. التفاصيل: " +
        text::cut_tail(p.output, kFailureTail));
  }
  const std::optional<std::string> written = files::read(work.signed_file);
  if (!written) throw std::runtime_error("cannot read " + work.signed_file.string());
  p.signed_xml = text::decode_replacing(*written);
  p.hash = find_hash(p.output, false);
  if (p.hash.empty()) {
    const std::string more = sdk_runs.hash_output(work.signed_file.string());
    p.output += "\n" + more;
    p.hash = find_hash(more, true);
  }
  const std::string openssl = zatca_openssl_executable(settings);
  if (openssl.empty()) throw ValueError("OpenSSL مطلوب لبناء QR المرحلة الثانية الحالي");
  const SignedQr current = zatca_current_qr_from_signed_xml(p.signed_xml, openssl, work.folder, settings);
  p.qr = current.qr;
  p.signed_xml = detail::zatca_replace_qr_preserve_signed_xml(p.signed_xml, p.qr);
  files::replace_work_file(work.signed_file, p.signed_xml);
  const std::string again = sdk_runs.hash_output(work.signed_file.string());
  p.output += "\n" + again;
  const std::string after = find_hash(again, true);
  if (!after.empty() && after != p.hash) {
    throw ValueError("تغير Invoice Hash بعد تحديث QR؛ تم إيقاف الإرسال حمايةً للتوقيع");
  }
  p.status = "signed_sandbox";
  p.validation["sdkPrepared"] = true;
  p.validation["mode"] = subject.mode;
  p.validation["sdkSigned"] = true;
  p.validation["sdkPath"] = sdk;
  p.validation["invoiceHash"] = !p.hash.empty();
  p.validation["qrFromSdk"] = false;
  p.validation["qrNormalizedCurrent"] = true;
  p.validation["qrMeta"] = current.meta;
  p.validation["securityCompleteLocal"] = !p.hash.empty() && !p.qr.empty();
  p.validation["privateKeyEphemeral"] = true;
  p.validation["credentialScope"] = subject.scope;
  return p;
}

// A standard document only gets its hash: the authority stamps it at clearance.
Prepared hash_standard(const SdkRunner& sdk_runs, const WorkFiles& work, const SigningSubject& subject,
                       const std::string& sdk) {
  Prepared p;
  const platform::RunResult hashing =
      sdk_runs.first({"-generateHash", "-invoice", work.unsigned_file.string()});
  p.output = text::decode_replacing(hashing.out);
  if (hashing.exit_code != 0) {
    throw ValueError("فشل توليد Hash للفاتورة القياسية عبر SDK: " + text::cut_tail(p.output, kFailureTail));
  }
  p.hash = find_hash(p.output, true);
  p.status = "hashed_sandbox";
  p.validation["sdkPrepared"] = true;
  p.validation["mode"] = subject.mode;
  p.validation["sdkSigned"] = false;
  p.validation["clearanceStampPending"] = true;
  p.validation["sdkPath"] = sdk;
  p.validation["invoiceHash"] = !p.hash.empty();
  p.validation["securityCompleteLocal"] = false;
  p.validation["privateKeyEphemeral"] = false;
  p.validation["credentialScope"] = subject.scope;
  return p;
}

// The prepared document, the chain's hash and the audit row.
void store_prepared(store::Connection& c, std::int64_t tenant_id, std::int64_t invoice_id,
                    const SigningSubject& subject, const Prepared& p) {
  const std::string stored_qr = p.qr.empty() ? value::member_text(subject.row, "qr_base64") : p.qr;
  c.execute(
      "UPDATE zatca_invoices SET invoice_hash=?,xml_signed=?,qr_base64=?,status=?,validation_json=? WHERE "
      "id=? AND "
      "tenant_id=?",
      Json::array(
          {p.hash, p.signed_xml, stored_qr, p.status, json::spaced(p.validation), invoice_id, tenant_id}));
  c.execute("UPDATE zatca_invoice_chain SET previous_invoice_hash=?,updated_at=? WHERE tenant_id=?",
            Json::array({p.hash, server::now_iso(), tenant_id}));
  store::audit(c, tenant_id, "tenant", "zatca_sdk_prepare",
               "تم تجهيز المستند " + value::member_text(subject.row, "invoice_number") + " عبر ZATCA SDK — " +
                   subject.mode + " — " + subject.scope);
}

}  // namespace

Json zatca_sdk_sign(store::LockedConnection& c, std::int64_t tenant_id, std::int64_t invoice_id,
                    const std::string& credential_scope, const ToolchainSettings& settings) {
  const std::string sdk = zatca_sdk_executable(settings);
  if (sdk.empty()) {
    throw ValueError(
        "لم يتم العثور على ZATCA SDK. نزّل SDK الرسمي وضعه داخل مجلد ZATCA_SDK بجانب تافك برو أو عيّن "
        "TAVEK_ZATCA_SDK.");
  }
  const SigningSubject subject = signing_subject(c, tenant_id, invoice_id, credential_scope);
  const SdkMaterial material =
      zatca_prepare_sdk_material(c, tenant_id, subject.token, subject.simplified, settings);
  // Without a certificate folder of ours the SDK would sign with whatever its own folder holds:
  // another tenant's credential or its samples, and the result would be stored as signed.
  if (subject.simplified && !material.sdkMaterialInstalled) {
    throw ValueError(
        "تعذر تثبيت شهادة Compliance داخل مجلد شهادات ZATCA SDK؛ ضع SDK داخل مجلد ZATCA_SDK بجانب تافك برو "
        "ثم "
        "أعد المحاولة.");
  }

  // From here on the key goes on every way out: the guard first, then the legacy file.
  const LegacyKeyRemover legacy(server::config().ZATCA_SANDBOX_DIR / ("tenant_" + std::to_string(tenant_id)) /
                                "private-key.pem");
  const SdkKeyGuard guard(material);

  WorkFiles work;
  work.folder = zatca_workspace(tenant_id);
  const std::string id = std::to_string(invoice_id);
  work.unsigned_file = work.folder / ("invoice-" + id + "-unsigned.xml");
  work.signed_file = work.folder / ("invoice-" + id + "-signed.xml");
  zatca_refresh_work_file(work.unsigned_file, value::member_text(subject.row, "xml_draft"));

  const JavaStatus java = zatca_java_status(settings);
  if (!java.javaSupported) {
    throw ValueError("ZATCA SDK يحتاج Java متوافقًا (JDK 11–14). ثبّت Java 11 ثم اضغط تحديث الحالة.");
  }
  const SdkExecutionContext ctx =
      zatca_sdk_execution_context(sdk, java, material.sdkCertificateFolder, settings);
  const SdkRunner sdk_runs{ctx, java, settings};
  const Prepared prepared = subject.simplified ? sign_simplified(sdk_runs, work, subject, sdk, settings)
                                               : hash_standard(sdk_runs, work, subject, sdk);
  if (prepared.hash.empty()) throw ValueError("تعذر استخراج Invoice Hash من ZATCA SDK");
  store_prepared(c, tenant_id, invoice_id, subject, prepared);

  Json result = Json::object();
  result["ok"] = true;
  result["invoiceHash"] = prepared.hash;
  result["qrReady"] = !prepared.qr.empty();
  result["status"] = prepared.status;
  result["mode"] = subject.mode;
  result["sdkOutput"] = text::cut_tail(prepared.output, kReplyTail);
  result["privateKeyEphemeral"] = subject.simplified;
  result["credentialScope"] = subject.scope;
  return result;
}

Json zatca_signed_request(const store::Row& row) {
  const std::string hash = value::member_text(row, "invoice_hash");
  std::string mode = value::member_text(row, "report_mode");
  if (mode.empty()) mode = "simplified";
  if (hash.empty()) throw ValueError("Invoice Hash غير جاهز؛ جهّز المستند عبر ZATCA SDK أولًا");
  std::string xml;
  if (mode == "standard") {
    xml = value::member_text(row, "xml_draft");
    if (xml.empty()) throw ValueError("XML القياسي غير موجود");
  } else {
    xml = value::member_text(row, "xml_signed");
    if (xml.empty()) throw ValueError("الفاتورة المبسطة غير موقعة عبر ZATCA SDK");
  }
  Json body = Json::object();
  body["invoiceHash"] = hash;
  body["uuid"] = value::member_text(row, "uuid");
  body["invoice"] = encoding::base64_encode(xml);
  return body;
}

}  // namespace tavek::einvoice
