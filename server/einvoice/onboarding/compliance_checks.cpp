/*
 * Submits a prepared document to the authority and writes the verdict on its row, and works out
 * how much of the tenant's required set has passed. The two functions meet in zatca_invoices: the
 * check writes the status and the compliance request id, and the progress counts the rows that
 * carry compliance_pass under the profile's present request id. When that id changes, earlier
 * passes drop out of the count and the pairs are required again.
 */
#include "server/einvoice/onboarding/compliance_checks.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/documents/signing.h"
#include "server/einvoice/onboarding/authority_client.h"
#include "server/einvoice/record_fields.h"
#include "server/store/audit.h"

namespace tavek::einvoice {

Json zatca_compliance_check(store::LockedConnection& c, std::int64_t tenant_id, std::int64_t invoice_id) {
  const Json ids = Json::array({invoice_id, tenant_id});
  const auto row = c.query_one("SELECT * FROM zatca_invoices WHERE id=? AND tenant_id=?", ids);
  if (!row) throw ValueError("المستند الإلكتروني غير موجود");
  const store::Row profile = zatca_profile_row(c, tenant_id);
  const std::string token = opened_column(profile, "compliance_token");
  const std::string secret = opened_column(profile, "compliance_secret");
  if (token.empty() || secret.empty()) throw ValueError("Compliance CSID غير جاهز");
  // The row, the credential and the signed body are all obtained before the network call, so a
  // refusal up to here leaves the document as it was.
  const Json body = zatca_signed_request(*row);

  const AuthorityReply reply =
      zatca_http_json(server::config().ZATCA_SANDBOX_BASE + "/compliance/invoices", body, nullptr,
                      AuthorityCredentials{Json(token), Json(secret)});
  const bool ok = reply.status == 200 || reply.status == 202;
  const std::string status = ok ? "compliance_pass" : "compliance_failed";
  Json stored = Json::object();
  stored["http"] = reply.status;
  stored["body"] = reply.data;
  // The request id is written from the profile read above, so the result counts under the
  // credential the document was sent with, even if the row was created under an earlier id.
  c.execute(
      "UPDATE zatca_invoices SET status=?,zatca_response=?,compliance_request_id=? WHERE id=? AND "
      "tenant_id=?",
      Json::array({status, json::spaced(stored), value::text_or_empty(profile, "compliance_request_id"),
                   invoice_id, tenant_id}));
  store::audit(c, tenant_id, "tenant", "zatca_compliance",
               "فحص Sandbox للمستند " + value::text_or_empty(*row, "invoice_number") + " — HTTP " +
                   std::to_string(reply.status));

  Json result = Json::object();
  result["ok"] = ok;
  result["http"] = reply.status;
  result["status"] = status;
  result["response"] = reply.data;
  return result;
}

Json detail::zatca_compliance_progress(store::Connection& c, std::int64_t tenant_id, const Json& profile) {
  const Json row = value::is_blank(profile) ? zatca_profile_row(c, tenant_id) : profile;
  std::string map = value::text_or_empty(row, "functionality_map");
  // A profile without a map is held to both modes.
  if (map.empty()) map = "1100";
  // Only the first two places select modes; a longer map is read by them alone.
  std::u32string places = text::decode_strict(map).value_or(U"");
  // Resizing pads as well as cuts, so both places can be read without a length test: "1" becomes
  // "1000" and requires the standard mode alone, and a map that cannot be decoded becomes "0000"
  // and requires nothing.
  places.resize(4, U'0');
  std::vector<std::pair<std::string, std::string>> required;
  // The order matters to zatca_next_compliance_step, which takes the first missing pair: within a
  // mode the invoice comes before the credit and debit notes that refer to it. "1100" yields six
  // pairs, "0100" three.
  for (const auto& [place, mode] : {std::pair<std::size_t, const char*>{0, "standard"}, {1, "simplified"}}) {
    if (places[place] != U'1') continue;
    for (const char* kind : {"invoice", "credit", "debit"}) required.emplace_back(mode, kind);
  }
  // Being a set, it counts a pair once however many of its documents passed.
  std::set<std::pair<std::string, std::string>> passed;
  for (const store::Row& r :
       c.query("SELECT report_mode,document_kind FROM zatca_invoices WHERE tenant_id=? "
               "AND status='compliance_pass' "
               "AND COALESCE(compliance_request_id,'')=?",
               Json::array({tenant_id, value::text_or_empty(row, "compliance_request_id")}))) {
    passed.emplace(value::text_form(value::member(r, "report_mode")),
                   value::text_form(value::member(r, "document_kind")));
  }
  Json missing = Json::array();
  for (const auto& pair : required) {
    if (!passed.count(pair)) missing.push_back(Json{{"mode", pair.first}, {"kind", pair.second}});
  }
  Json out = Json::object();
  out["required"] = static_cast<std::int64_t>(required.size());
  // Derived from the missing pairs, so a pass in a mode that the map does not require adds
  // nothing. With "1100" and just the standard invoice passed, required is 6, passed 1 and missing
  // has 5 entries.
  out["passed"] = static_cast<std::int64_t>(required.size() - missing.size());
  // A map that requires nothing has no missing pairs either; the second test keeps it from being
  // reported as complete.
  out["complete"] = missing.empty() && !required.empty();
  out["missing"] = missing;
  return out;
}

}  // namespace tavek::einvoice
