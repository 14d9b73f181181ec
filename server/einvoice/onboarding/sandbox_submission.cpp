/*
 * Sends one stored e-invoice to the authority's sandbox and records the answer on the same row.
 * The row and the tenant's opened credentials are read first, the row's mode picks the endpoint,
 * and the HTTP status is then turned into a document status. For clearance an accepted status is
 * not enough: the reply must also carry a usable cleared document, and its presence decides both
 * the outcome and which UPDATE runs. The checks that refuse come before the request, and the
 * writes come after the reply.
 */
#include "server/einvoice/onboarding/sandbox_submission.h"

#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"
#include "base/xml.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/documents/qr.h"
#include "server/einvoice/documents/signing.h"
#include "server/einvoice/onboarding/authority_client.h"
#include "server/store/audit.h"

namespace tavek::einvoice {

namespace {

// An absent column reads as an empty string, so the caller's one emptiness test covers a
// credential that was never stored.
std::string opened(const store::Row& row, const char* column) {
  const Json* v = value::member(row, column);
  return v ? platform::unprotect_local_secret(*v) : std::string();
}

struct ClearedInvoice {
  std::string xml;
  std::string qr;
};

// The cleared document an accepted clearance answer carries, when it decodes to well-formed XML.
// Only an object has members to read; any other JSON answer carries none.
std::optional<ClearedInvoice> cleared_invoice(const Json& data) {
  if (!data.is_object()) return std::nullopt;
  const Json* member = value::member(data, "clearedInvoice");
  // The second spelling is tried only when the first is absent or blank.
  if (value::is_blank(member)) member = value::member(data, "cleared_invoice");
  const std::string encoded = value::text_form(value::is_set(member) ? member : nullptr);
  if (encoded.empty()) return std::nullopt;
  const std::optional<std::string> bytes = encoding::base64_decode_skipping(encoded);
  // Bytes that do not decode, or are not UTF-8, count as no document instead of raising an error;
  // the caller then books the clearance as incomplete.
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  std::string qr;
  try {
    // Parsed once: for the check, then for the QR it holds (zatca_extract_qr_from_xml would parse
    // it again).
    const xml::Document doc = xml::Document::parse(*bytes);
    const std::size_t at = detail::zatca_qr_element(doc);
    // A document without a QR element is still usable: qr stays empty and the caller keeps the one
    // already on the row.
    if (at != xml::kNoElement) qr = text::trim(doc.at(at).text);
  } catch (const xml::ParseError&) {
    return std::nullopt;
  }
  return ClearedInvoice{*bytes, std::move(qr)};
}

}  // namespace

Json zatca_submit_sandbox(store::LockedConnection& c, std::int64_t tenant_id, std::int64_t invoice_id) {
  const Json key = Json::array({invoice_id, tenant_id});
  // The tenant is part of the key, so another tenant's document looks the same as a missing one.
  const std::optional<store::Row> row =
      c.query_one("SELECT * FROM zatca_invoices WHERE id=? AND tenant_id=?", key);
  if (!row) throw ValueError("المستند الإلكتروني غير موجود");
  const store::Row profile = zatca_profile_row(c, tenant_id);
  const std::string token = opened(profile, "production_token");
  const std::string secret = opened(profile, "production_secret");
  if (token.empty() || secret.empty()) throw ValueError("Production CSID التجريبي غير جاهز");

  std::string mode = value::text_form(value::member(*row, "report_mode"));
  // A blank mode counts as simplified; only the exact text "standard" goes to clearance.
  if (mode.empty()) mode = "simplified";
  const bool clearance = mode == "standard";
  const std::string endpoint = clearance ? "/invoices/clearance/single" : "/invoices/reporting/single";
  const Json body = zatca_signed_request(*row);

  Json headers = Json::object();
  headers["Clearance-Status"] = clearance ? "1" : "0";
  headers["accept-version"] = "V2";
  headers["Accept-Language"] = "en";
  const AuthorityReply reply = zatca_http_json(server::config().ZATCA_SANDBOX_BASE + endpoint, body, headers,
                                               AuthorityCredentials{Json(token), Json(secret)});

  const bool accepted = reply.status == 200 || reply.status == 202;
  const std::optional<ClearedInvoice> cleared =
      accepted && clearance ? cleared_invoice(reply.data) : std::nullopt;
  const bool ok = clearance ? accepted && cleared.has_value() : accepted;
  // A standard document answered 200 without a usable cleared invoice has accepted true but ok
  // false, and becomes sandbox_clearance_incomplete; answered 400 it becomes sandbox_rejected. A
  // simplified one answered 202 becomes sandbox_reported.
  std::string status;
  if (ok) {
    status = clearance ? "sandbox_cleared" : "sandbox_reported";
  } else {
    status = clearance && accepted ? "sandbox_clearance_incomplete" : "sandbox_rejected";
  }

  Json answer = Json::object();
  answer["http"] = reply.status;
  answer["endpoint"] = endpoint;
  answer["body"] = reply.data;
  const std::string stored = json::spaced(answer);
  // Only a cleared document replaces the signed XML and QR. Otherwise both columns keep what was
  // sent, so the row can be submitted again without a new signature.
  if (cleared) {
    const std::string qr =
        cleared->qr.empty() ? value::text_form(value::member(*row, "qr_base64")) : cleared->qr;
    c.execute(
        "UPDATE zatca_invoices SET status=?, zatca_response=?, xml_signed=?, qr_base64=? WHERE id=? AND "
        "tenant_id=?",
        Json::array({status, stored, cleared->xml, qr, invoice_id, tenant_id}));
  } else {
    c.execute("UPDATE zatca_invoices SET status=?, zatca_response=? WHERE id=? AND tenant_id=?",
              Json::array({status, stored, invoice_id, tenant_id}));
  }
  store::audit(c, tenant_id, "tenant", "zatca_submit",
               "إرسال Sandbox " + endpoint + " للمستند " +
                   value::text_form(value::member(*row, "invoice_number")) + " — HTTP " +
                   std::to_string(reply.status));

  Json result = Json::object();
  result["ok"] = ok;
  result["http"] = reply.status;
  result["status"] = status;
  result["endpoint"] = endpoint;
  result["response"] = reply.data;
  result["clearedXmlReceived"] = cleared.has_value();
  return result;
}

}  // namespace tavek::einvoice
