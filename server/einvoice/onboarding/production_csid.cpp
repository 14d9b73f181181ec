/*
 * Exchanges the tenant's compliance credential for a test-production one through a single HTTP
 * request. The stored token, secret and request id are opened first, the compliance progress must
 * then be complete, and the reply must yield both a token and a secret before the new pair is
 * protected and stored. A throw at any of these stages leaves the stored test-production pair as
 * it was. The two helpers only word the refusal for unfinished checks.
 */
#include "server/einvoice/onboarding/production_csid.h"

#include <map>
#include <string>

#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/onboarding/authority_client.h"
#include "server/einvoice/onboarding/compliance_checks.h"
#include "server/einvoice/record_fields.h"
#include "server/store/audit.h"

namespace tavek::einvoice {

namespace {

// An unknown key comes back unchanged, so a new kind or mode still shows up in the message in its
// raw form.
std::string label(const std::string& key) {
  static const std::map<std::string, std::string> kLabels = {{"invoice", "فاتورة"},
                                                             {"credit", "إشعار دائن"},
                                                             {"debit", "إشعار مدين"},
                                                             {"standard", "قياسية"},
                                                             {"simplified", "مبسطة"}};
  const auto it = kLabels.find(key);
  return it == kLabels.end() ? key : it->second;
}

// Puts the kind before the mode, as an Arabic noun precedes its adjective: {standard, invoice} and
// {simplified, credit} give "فاتورة قياسية، إشعار دائن مبسطة". Anything but an array gives empty
// text.
std::string remaining(const Json& missing) {
  std::string out;
  if (!missing.is_array()) return out;
  for (const Json& m : missing) {
    if (!out.empty()) out += "، ";
    out += label(value::text_or_empty(m, "kind")) + " " + label(value::text_or_empty(m, "mode"));
  }
  return out;
}

}  // namespace

Json zatca_request_production_csid(store::LockedConnection& c, std::int64_t tenant_id) {
  const store::Row profile = zatca_profile_row(c, tenant_id);
  const std::string token = opened_column(profile, "compliance_token");
  const std::string secret = opened_column(profile, "compliance_secret");
  const std::string rid = value::text_or_empty(profile, "compliance_request_id");
  if (token.empty() || secret.empty() || rid.empty()) throw ValueError("Compliance CSID وRequest ID مطلوبان");

  const Json progress = detail::zatca_compliance_progress(c, tenant_id, profile);
  // A progress without a complete member counts as incomplete, so no request is sent.
  if (!progress.value("complete", false)) {
    throw ValueError("أكمل فحوص Compliance المطلوبة أولًا (" + value::text_form(progress["passed"]) + "/" +
                     value::text_form(progress["required"]) +
                     "). المتبقي: " + remaining(progress["missing"]));
  }

  const AuthorityReply reply = zatca_http_json(server::config().ZATCA_SANDBOX_BASE + "/production/csids",
                                               Json{{"compliance_request_id", rid}}, nullptr,
                                               AuthorityCredentials{Json(token), Json(secret)});
  if (reply.status != 200 && reply.status != 201) {
    // The reply's own message is preferred; without one the whole reply is quoted as JSON text,
    // and either is cut at 500.
    const Json* message = value::member(reply.data, "message");
    const std::string detail = value::is_set(message) ? value::text_form(message) : json::spaced(reply.data);
    throw ValueError("رفض Sandbox طلب Production CSID (HTTP " + std::to_string(reply.status) +
                     "): " + text::cut(detail, 500));
  }
  // A reply that is no object carries none of the members and fails here like an empty one.
  const std::string new_token = value::text_or_empty(reply.data, "binarySecurityToken");
  const std::string new_secret = value::text_or_empty(reply.data, "secret");
  if (new_token.empty() || new_secret.empty()) throw ValueError("الاستجابة لم تتضمن Production CSID/Secret");

  // Both halves are protected before one UPDATE sets them together, so a failure on the second
  // cannot leave a new token beside an old secret.
  const std::string protected_token = platform::protect_local_secret(Json(new_token));
  const std::string protected_secret = platform::protect_local_secret(Json(new_secret));
  c.execute(
      "UPDATE zatca_security_profiles SET production_token=?,production_secret=?,updated_at=? WHERE "
      "tenant_id=?",
      Json::array({protected_token, protected_secret, server::now_iso(), tenant_id}));
  store::audit(c, tenant_id, "tenant", "zatca_production_csid",
               "تم الحصول على Production CSID تجريبي من Developer Sandbox");

  // Either spelling is accepted, requestID first, and the value is copied as JSON, so a number
  // stays a number.
  Json request_id = "";
  for (const char* name : {"requestID", "requestId"}) {
    const Json* v = value::member(reply.data, name);
    if (value::is_set(v)) {
      request_id = *v;
      break;
    }
  }
  Json result = Json::object();
  result["ok"] = true;
  result["sandbox"] = true;
  result["requestId"] = request_id;
  return result;
}

}  // namespace tavek::einvoice
