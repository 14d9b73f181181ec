/*
 * Exchanges the tenant's stored CSR and a one-time password for a compliance credential. Local
 * checks come first, then the request, then the reading of token, secret and request id from the
 * answer; the SDK material is prepared from the token before the profile row is updated. The
 * request id stored here is the key under which later compliance documents are created and
 * counted, so a new one starts a new round of checks. The work stays on the caller's connection
 * and is not committed here.
 */
#include "server/einvoice/onboarding/compliance_csid.h"

#include <string>

#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/credentials/sdk_material.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/onboarding/authority_client.h"
#include "server/store/audit.h"

namespace tavek::einvoice {

namespace {

// Both conditions must hold: the one sandbox template, and a source from the allowed list.
bool sandbox_csr(const std::string& tmpl, const std::string& source) {
  if (tmpl != ZATCA_SANDBOX_CSR_TEMPLATE) return false;
  for (const char* allowed : ZATCA_CSR_ALLOWED_SOURCES) {
    if (source == allowed) return true;
  }
  return false;
}

// Removes white space inside the text as well as at its ends, such as the line breaks of wrapped
// Base64. The replacing decode comes first so that the strict decode, whose result is dereferenced
// without a test, receives well-formed UTF-8.
std::string without_white_space(const std::string& s) {
  std::string out;
  const std::u32string cps = *text::decode_strict(text::decode_replacing(s));
  for (char32_t cp : cps) {
    if (!text::is_trim_space(cp)) out += text::encode_utf8(cp);
  }
  return out;
}

// True for an empty string as well; the caller's length test has to exclude that case.
bool ascii_digits(const std::string& s) {
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// A member's value unless it is blank.
const Json* set_member(const Json& data, const char* name) {
  const Json* v = value::member(data, name);
  return value::is_set(v) ? v : nullptr;
}

// Prefers message, then error, and falls back to the text of the whole answer, so a refusal in
// another shape still shows what came back. The length is capped at 500 because the text ends up
// in an error message.
std::string refusal_detail(const Json& data) {
  const Json* d = set_member(data, "message");
  if (!d) d = set_member(data, "error");
  return text::cut(value::text_form(d ? *d : data), 500);
}

}  // namespace

Json zatca_request_compliance_csid(store::LockedConnection& c, std::int64_t tenant_id, const Json& otp,
                                   const ToolchainSettings& settings) {
  const store::Row row = zatca_profile_row(c, tenant_id);
  // The origin of the CSR is examined just while the token or the secret is missing. A tenant that
  // already holds both may send its stored CSR whatever its template and source.
  const bool has_credential =
      !opened_column(row, "compliance_token").empty() && !opened_column(row, "compliance_secret").empty();
  if (!has_credential &&
      !sandbox_csr(value::member_text(row, "csr_template"), value::member_text(row, "csr_source"))) {
    throw ValueError(
        "CSR الحالي ليس من مسار Developer Sandbox المعتمد. اضغط توليد CSR في RC2.9.6 ثم أعد الطلب.");
  }
  const std::string csr = without_white_space(value::member_text(row, "csr_base64"));
  if (csr.empty()) throw ValueError("ولّد CSR من شاشة ZATCA Sandbox أولًا");
  // Only ASCII digits go into the header: a digit of another script is no password digit here.
  const std::string digits = zatca_digits(otp);
  // The length is measured in bytes, so it equals the digit count only together with the ASCII
  // test: four Arabic-Indic digits take eight bytes and would satisfy the length alone.
  if (digits.size() < 4 || digits.size() > 10 || !ascii_digits(digits)) {
    throw ValueError("أدخل OTP صالحًا من Developer Sandbox");
  }

  Json body = Json::object();
  body["csr"] = csr;
  Json headers = Json::object();
  headers["OTP"] = digits;
  const AuthorityReply reply =
      zatca_http_json(server::config().ZATCA_SANDBOX_BASE + "/compliance", body, headers);
  // An answer that is not an object is treated as an empty one, so a success status with such a
  // body ends at the missing token and secret below.
  const Json data = reply.data.is_object() ? reply.data : Json::object();
  if (reply.status != 200 && reply.status != 201) {
    const std::string detail = refusal_detail(data);
    if (reply.status == 400) {
      throw ValueError("رفض Developer Sandbox طلب Compliance CSID (HTTP 400): " + detail +
                       ". تحقق من OTP الصحيح في Swagger (مثال Valid الموثق: 904716). RC2.9.6 يرسل Base64 "
                       "للـPEM الكامل الناتج من OpenSSL وفق مسار ZATCA الموثق.");
    }
    throw ValueError("رفض Sandbox طلب Compliance CSID (HTTP " + std::to_string(reply.status) +
                     "): " + detail);
  }
  const std::string token = value::text_form(set_member(data, "binarySecurityToken"));
  const std::string secret = value::text_form(set_member(data, "secret"));
  // Either spelling of the id is accepted. Its absence is not refused here, unlike that of the
  // token or the secret.
  const Json* id = set_member(data, "requestID");
  if (!id) id = set_member(data, "requestId");
  const std::string request_id = value::text_form(id);
  if (token.empty() || secret.empty()) throw ValueError("استجابة Sandbox لم تتضمن Compliance CSID/Secret");

  // Runs before the profile update, with the token in plain form; if it throws, the credential
  // stored on the profile stays the earlier one.
  const SdkMaterial material = zatca_prepare_sdk_material(c, tenant_id, token, false, settings);
  // The columns receive the protected forms; opened_column is what reads them back for later
  // requests.
  const std::string protected_token = platform::protect_local_secret(Json(token));
  const std::string protected_secret = platform::protect_local_secret(Json(secret));
  c.execute(
      "UPDATE zatca_security_profiles SET compliance_request_id=?,compliance_token=?,compliance_secret=?,"
      "updated_at=? WHERE tenant_id=?",
      Json::array({request_id, protected_token, protected_secret, server::now_iso(), tenant_id}));
  store::audit(c, tenant_id, "tenant", "zatca_compliance_csid",
               "تم الحصول على Compliance CSID تجريبي — Request ID " + request_id);

  Json result = Json::object();
  result["ok"] = true;
  result["requestId"] = request_id;
  const Json* disposition = set_member(data, "dispositionMessage");
  result["dispositionMessage"] = disposition ? *disposition : Json("ISSUED");
  result["sandbox"] = true;
  const Json installed = material.to_json();
  // Copied last, so a material member that shared a name with one set above would replace it.
  for (const auto& [k, v] : installed.items()) result[k] = v;
  return result;
}

}  // namespace tavek::einvoice
