/*
 * Walks a tenant through two sandbox submissions, a standard invoice to be cleared and then a
 * simplified one to be reported, one submission at most per call. Progress is not stored
 * separately: it is worked out from the status of the fixture rows filed under the credential's
 * scope, which is what lets a later call resume. A step finds or creates the fixture, rebinds it
 * to the certificate's VAT, signs it if needed and submits it, in that order, because a rebuilt
 * fixture loses its signature. Each of these stages has its own savepoint, and a signing or
 * submission failure is marked on the row after that savepoint has closed.
 */
#include "server/einvoice/onboarding/test_production.h"

#include <exception>
#include <string>

#include "base/crypto.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"
#include "base/xml.h"
#include "server/dates.h"
#include "server/einvoice/chain/invoice_chain.h"
#include "server/einvoice/constants.h"
#include "server/einvoice/credentials/certificates.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/documents/party_readiness.h"
#include "server/einvoice/documents/signing.h"
#include "server/einvoice/documents/ubl_invoice.h"
#include "server/einvoice/number_rules.h"
#include "server/einvoice/onboarding/compliance_checks.h"
#include "server/einvoice/onboarding/compliance_fixtures.h"
#include "server/einvoice/onboarding/sandbox_submission.h"
#include "server/einvoice/record_fields.h"
#include "server/release.h"
#include "server/store/audit.h"
#include "server/store/schema.h"

namespace tavek::einvoice {

namespace {

// One step of the flow. done_status must match the status zatca_submit_sandbox writes for that
// mode, or the step would never count as done.
struct Step {
  const char* mode;
  const char* done_status;
  const char* label;
};
// The order is the order of the flow, and the index is shared with the done arrays below, whose
// loops run to 2. A further step needs those arrays, the loop bounds and the required count
// changed with it.
constexpr Step kSteps[] = {{"standard", "sandbox_cleared", "قياسي — Clearance"},
                           {"simplified", "sandbox_reported", "مبسط — Reporting"}};

// Absent, blank and non-numeric values all read as 0, which callers take to mean that there is no
// value.
std::int64_t whole_of(const Json& record, const char* name) {
  const Json* v = value::member(record, name);
  return value::is_blank(v) ? 0 : value::whole_number(v).value_or(0);
}

// Only a JSON true counts; a missing member, a number or the text "true" reads as not complete.
bool complete_flag(const Json& progress) {
  const Json* v = value::member(progress, "complete");
  return v && v->is_boolean() && v->get<bool>();
}

std::string normal_mode(const std::string& mode) { return mode == "standard" ? "standard" : "simplified"; }

// The fixture seller: the sandbox seller of the compliance fixtures with the certificate's VAT.
Json fixture_seller(store::Connection& c, std::int64_t tenant_id, const std::string& certificate_vat) {
  // The VAT is set last, so it replaces whatever number the fixture seller came with.
  Json seller = detail::zatca_compliance_fixture_seller(zatca_company(c, tenant_id));
  seller["vatNumber"] = certificate_vat;
  return seller;
}

// Creation and rebuild both go through here, so a rebound fixture has the same content as a new
// one apart from the identity values and issue time passed in. The amount and rate are fixed; the
// mode selects the buyer and the description.
UnsignedUblInvoice build(const Json& seller, const std::string& mode, const std::string& number,
                         const std::string& uuid, std::int64_t icv, const std::string& pih,
                         const std::string& issue_at) {
  UblInvoiceInput in;
  in.company = seller;
  in.buyer = detail::zatca_compliance_fixture_buyer(mode);
  in.invoice_number = number;
  in.invoice_uuid = uuid;
  in.icv = icv;
  in.previous_hash = pih;
  in.issue_at = issue_at;
  in.mode = mode;
  in.kind = "invoice";
  in.description =
      mode == "standard" ? "Tavek Pro Test Production Clearance" : "Tavek Pro Test Production Reporting";
  in.base_amount = 100;
  in.tax_rate = 15;
  return zatca_build_unsigned_xml(in);
}

// The part of the validation record that creation and rebuild have in common. Each caller adds its
// own keys afterwards, so a key needed by both belongs here.
Json validation_head(const std::string& scope, const std::string& certificate_vat) {
  Json v = Json::object();
  v["xmlWellFormed"] = true;
  v["sellerReady"] = true;
  v["buyerReady"] = true;
  v["testProductionFixture"] = true;
  v["testProductionScope"] = scope;
  v["testProductionCertificateVat"] = certificate_vat;
  return v;
}

// nextMode is the first unfinished step. With nothing done it is "standard" and passed is 0; with
// only the standard step done it is "simplified" and passed is 1; with both done it is empty and
// complete is true. If only the simplified step were done, it would still be "standard".
Json step_progress_record(bool standard_cleared, bool simplified_reported, const std::string& scope) {
  const bool done[] = {standard_cleared, simplified_reported};
  Json steps = Json::array();
  int passed = 0;
  std::string next;
  for (std::size_t i = 0; i < 2; ++i) {
    steps.push_back(Json{{"mode", kSteps[i].mode}, {"label", kSteps[i].label}, {"done", done[i]}});
    if (done[i]) {
      ++passed;
    } else if (next.empty()) {
      next = kSteps[i].mode;
    }
  }
  Json p = Json::object();
  p["required"] = 2;
  p["passed"] = passed;
  p["complete"] = passed == 2;
  p["scope"] = scope;
  p["standardCleared"] = standard_cleared;
  p["simplifiedReported"] = simplified_reported;
  p["nextMode"] = next;
  p["steps"] = std::move(steps);
  return p;
}

// Marks the fixture whose sub-step failed, with its failure record and audit row, for the caller to
// commit with what came before; the next call takes the fixture up from that status.
void mark_failure(store::Connection& c, std::int64_t tenant_id, std::int64_t id, bool signing,
                  const std::string& error) {
  Json record = Json::object();
  record["stage"] = signing ? "test_production_sdk_prepare" : "test_production_api";
  record["error"] = error;
  record["build"] = server::BUILD_ID;
  // The two statuses steer the next call: testprod_prepare_failed makes sign_fixture sign again,
  // while testprod_submit_failed passes it by and goes straight to submission.
  c.execute("UPDATE zatca_invoices SET status=?, zatca_response=? WHERE id=? AND tenant_id=?",
            Json::array({signing ? "testprod_prepare_failed" : "testprod_submit_failed", json::spaced(record),
                         id, tenant_id}));
  // The audit text takes the error cut to 300; zatca_response above keeps it whole.
  store::audit(c, tenant_id, "tenant",
               signing ? "zatca_testprod_prepare_failed" : "zatca_testprod_submit_failed",
               std::string(signing ? "فشل تجهيز Test Production رقم " : "فشل إرسال Test Production رقم ") +
                   std::to_string(id) + ": " + text::cut(error, 300));
}

// Another unsigned document of the tenant (lowest counter value first) whose cited hash a signing
// now would leave stale.
std::optional<store::Row> other_pending(store::LockedConnection& c, std::int64_t tenant_id,
                                        std::int64_t except_id) {
  // The fixture being worked on is excluded, since it may itself be the draft about to be signed.
  // The caller passes 0 when there is no fixture yet.
  return c.query_one(
      "SELECT id, invoice_number FROM zatca_invoices WHERE tenant_id=? AND status='draft_unsigned' AND id<>? "
      "ORDER BY icv LIMIT 1",
      Json::array({tenant_id, except_id}));
}

}  // namespace

std::string detail::zatca_test_production_scope(const Json& profile) {
  const std::string token = opened_column(profile, "production_token");
  const std::string secret = opened_column(profile, "production_secret");
  if (token.empty() || secret.empty()) return "";
  // The request id and the token both feed the fingerprint, so a change in either starts a new
  // scope. The secret is required to open but is not hashed. The result has 27 characters: the
  // prefix of 3 and 24 hex digits.
  const std::string joined = value::text_or_empty(profile, "compliance_request_id") + "|" + token;
  return "tp-" + crypto::sha256_hex(joined).substr(0, 24);
}

namespace {

// The progress of the fixtures made for scope (see zatca_test_production_scope).
Json progress_of_scope(store::Connection& c, std::int64_t tenant_id, const std::string& scope) {
  // Without a scope there is no credential to match fixtures against, so both steps stay undone
  // and no query runs.
  bool done[] = {false, false};
  if (!scope.empty()) {
    const std::vector<store::Row> rows = c.query(
        "SELECT report_mode, status FROM zatca_invoices WHERE tenant_id=? AND source_kind=? AND source_id=? "
        "ORDER BY id",
        Json::array({tenant_id, kTestProductionFixtureSource, scope}));
    for (std::size_t i = 0; i < 2; ++i) {
      // One finished fixture of the mode is enough, whatever came after it: a cleared standard
      // fixture followed by a rejected one still counts as done. Going from the newest back only
      // shortens the search.
      for (auto it = rows.rbegin(); it != rows.rend() && !done[i]; ++it) {
        done[i] = value::text_or_empty(*it, "report_mode") == kSteps[i].mode &&
                  value::text_or_empty(*it, "status") == kSteps[i].done_status;
      }
    }
  }
  return step_progress_record(done[0], done[1], scope);
}

}  // namespace

Json zatca_test_production_progress(store::Connection& c, std::int64_t tenant_id, const Json& profile) {
  return progress_of_scope(
      c, tenant_id, detail::zatca_test_production_scope(sandbox_profile_or_row(c, tenant_id, profile)));
}

std::string detail::zatca_test_production_certificate_vat(const Json& profile) {
  return zatca_digits(
      Json(zatca_certificate_identity_from_token(opened_column(profile, "production_token")).vatNumber));
}

namespace detail {
namespace {

// The fixture made by zatca_create_test_production_fixture, with the certificate's VAT it was made
// for: reading the certificate again would cost its whole parse.
struct CreatedFixture {
  std::int64_t id = 0;
  std::string certificate_vat;
};

// A profile the caller read already (in the same transaction) and whose scope is scope saves
// reading it again and opening its credentials; without one it is read and checked against scope.
CreatedFixture create_fixture(store::LockedConnection& c, std::int64_t tenant_id,
                              const std::string& requested_mode, const std::string& scope,
                              const store::Row* profile_read = nullptr) {
  // Normalised once, because the buyer, the number prefix, the XML and the stored column must all
  // agree on the mode.
  const std::string mode = normal_mode(requested_mode);
  const Json company = zatca_company(c, tenant_id);
  // A scope worked out earlier may belong to a credential that has been replaced since. A fixture
  // filed under it would not count towards the progress of the present scope, so the mismatch is
  // refused.
  const store::Row profile = profile_read ? *profile_read : zatca_profile_row(c, tenant_id);
  if (!profile_read && scope != zatca_test_production_scope(profile))
    throw ValueError("تغير Test Production CSID؛ اضغط تحديث الحالة ثم أعد المحاولة");
  const std::string certificate_vat = zatca_test_production_certificate_vat(profile);
  if (!zatca_vat_valid(Json(certificate_vat)))
    throw ValueError(
        "تعذر قراءة VAT المرتبط بشهادة Test Production CSID. أعد طلب Test Production CSID ثم اضغط تحديث "
        "الحالة.");
  // Both parties are checked before a chain slot is asked for, so a refusal here leaves nothing
  // behind.
  const Json seller = fixture_seller(c, tenant_id, certificate_vat);
  const Json seller_check = zatca_company_readiness(seller);
  if (!readiness_ok(seller_check))
    throw ValueError("أكمل بيانات البائع قبل اختبار Test Production: " +
                     readiness_errors_text(seller_check, 5));
  // This copy of the buyer is for the check and for the row's columns; build() fetches the buyer
  // of the same mode again for the XML.
  const Json buyer = zatca_compliance_fixture_buyer(mode);
  const Json buyer_check = zatca_buyer_readiness(buyer, Json(mode));
  if (!readiness_ok(buyer_check))
    throw ValueError("تعذر تجهيز مشتري Test Production: " + readiness_errors_text(buyer_check, 4));

  const NewDocumentIdentity identity =
      zatca_new_document_identity(c, tenant_id, mode == "standard" ? "TPT-CLR" : "TPT-RPT");
  // The counter and the cited hash go both into the XML and into the row. They must come from the
  // same slot, otherwise the stored row and the signed document would name different places in the
  // chain.
  const std::int64_t icv = identity.slot.next_icv;
  const std::string& pih = identity.slot.previous_invoice_hash;
  const std::string& uuid = identity.uuid;
  const std::string& number = identity.invoice_number;
  const std::string issue_at = server::now_iso_offset();
  const UnsignedUblInvoice built = build(seller, mode, number, uuid, icv, pih, issue_at);

  Json validation = validation_head(scope, certificate_vat);
  // Records whether the fixture's seller VAT differs from the company's own. A company without a
  // VAT number is compared as empty text.
  validation["companyVatWasOverriddenForSandbox"] =
      zatca_digits(value::member(company, "vatNumber") ? company["vatNumber"] : Json("")) != certificate_vat;
  validation["build"] = server::BUILD_ID;
  validation["securityComplete"] = false;
  UnsignedDocument d;
  d.tenant_id = tenant_id;
  d.icv = icv;
  d.invoice_number = number;
  d.uuid = uuid;
  d.mode = mode;
  d.kind = "invoice";
  // These two columns are the fixture's address: progress_of_scope and
  // zatca_find_test_production_fixture select on exactly this pair.
  d.source_kind = kTestProductionFixtureSource;
  d.source_id = scope;
  d.issue_at = issue_at;
  d.previous_invoice_hash = pih;
  d.buyer_id = buyer.at("id");
  d.buyer_name = buyer.at("name");
  d.buyer_vat = zatca_digits(buyer.at("buyerVat"));
  d.validation_json = json::spaced(validation);
  d.compliance_request_id = value::text_or_empty(profile, "compliance_request_id");
  const std::int64_t id = zatca_insert_unsigned(c, d, built);
  store::audit(c, tenant_id, "tenant", "zatca_test_production_fixture",
               "إنشاء مستند Test Production " + mode + " — " + number);
  // The VAT goes back with the id so that the step's reply can show it without opening the
  // certificate again.
  return {id, certificate_vat};
}

}  // namespace
}  // namespace detail

std::int64_t detail::zatca_create_test_production_fixture(store::LockedConnection& c, std::int64_t tenant_id,
                                                          const std::string& requested_mode,
                                                          const std::string& scope) {
  // No profile is handed over, so create_fixture reads it and checks that scope still belongs to
  // it.
  return create_fixture(c, tenant_id, requested_mode, scope).id;
}

std::optional<store::Row> detail::zatca_find_test_production_fixture(store::Connection& c,
                                                                     std::int64_t tenant_id,
                                                                     const std::string& scope,
                                                                     const std::string& mode) {
  // The highest id wins, so an older fixture of the same mode is not taken up again, although
  // progress_of_scope still looks at it.
  return c.query_one(
      "SELECT * FROM zatca_invoices WHERE tenant_id=? AND source_kind=? AND source_id=? AND report_mode=? "
      "AND "
      "document_kind='invoice' ORDER BY id DESC LIMIT 1",
      Json::array({tenant_id, kTestProductionFixtureSource, scope, mode}));
}

std::string zatca_test_production_xml_vat(const Json& xml_text) {
  try {
    const xml::Document doc = xml::Document::parse(value::text_form(xml_text));
    // The path goes through the supplier party, so the buyer's own CompanyID cannot be taken for
    // the seller's.
    const xml::Name path[] = {{ZATCA_CAC_NS, "AccountingSupplierParty"},
                              {ZATCA_CAC_NS, "Party"},
                              {ZATCA_CAC_NS, "PartyTaxScheme"},
                              {ZATCA_CBC_NS, "CompanyID"}};
    const std::size_t at = doc.path(path);
    return at == xml::kNoElement ? std::string() : zatca_digits(Json(doc.at(at).text));
  } catch (const std::exception&) {
    // Unreadable XML gives the same answer as a missing VAT. The refresh below then sees a
    // difference from the certificate and rebuilds the document.
    return "";
  }
}

std::tuple<store::Row, bool, std::string> detail::zatca_refresh_test_production_fixture_for_certificate_vat(
    store::LockedConnection& c, std::int64_t tenant_id, const Json& row, const Json& profile) {
  const Json work = row.is_object() ? row : Json::object();
  const std::string certificate_vat =
      zatca_test_production_certificate_vat(profile.is_object() ? profile : Json::object());
  if (!zatca_vat_valid(Json(certificate_vat)))
    throw ValueError("تعذر قراءة VAT من شهادة Test Production CSID");
  const std::string draft = value::text_or_empty(work, "xml_draft");
  // The draft is preferred and the signed XML stands in only when there is no draft.
  // refuse_stale_chain chooses the same way and has to, since it predicts whether this function
  // will rebuild.
  const std::string previous_vat =
      zatca_test_production_xml_vat(Json(draft.empty() ? value::text_or_empty(work, "xml_signed") : draft));
  // Nothing changes here, the status included, so a fixture that is already signed keeps its
  // signature and can go straight to submission.
  if (previous_vat == certificate_vat) return {work, false, certificate_vat};

  const std::string mode = normal_mode(value::text_or_empty(work, "report_mode"));
  const std::string issue_at = server::now_iso_offset();
  std::int64_t icv = whole_of(work, "icv");
  // A row without a counter is built with 1, and one without a cited hash with the initial hash,
  // the values that open a chain. Otherwise the stored ones are reused, so the rebuilt document
  // keeps its place.
  if (icv == 0) icv = 1;
  std::string pih = value::text_or_empty(work, "previous_invoice_hash");
  if (pih.empty()) pih = store::ZATCA_INITIAL_PIH;
  const std::string number = value::text_or_empty(work, "invoice_number");
  const UnsignedUblInvoice built = build(fixture_seller(c, tenant_id, certificate_vat), mode, number,
                                         value::text_or_empty(work, "uuid"), icv, pih, issue_at);

  // The scope is taken from the row itself, because the rebuild stays filed under the source_id it
  // already has.
  Json validation = validation_head(value::text_or_empty(work, "source_id"), certificate_vat);
  validation["reboundFromVat"] = previous_vat;
  validation["build"] = server::BUILD_ID;
  validation["securityComplete"] = false;
  const Json key = Json::array({whole_of(work, "id"), tenant_id});
  // Hash, signed XML and answer all belonged to the old XML, so they are cleared in the same
  // statement that stores the new draft. The status draft_unsigned is what makes sign_fixture sign
  // it again.
  c.execute(
      "UPDATE zatca_invoices SET issue_at=?,subtotal=?,tax_amount=?,total=?,tax_rate=?,invoice_hash='',"
      "xml_draft=?,xml_signed='',qr_base64=?,draft_sha256=?,validation_json=?,status='draft_unsigned',"
      "zatca_response='' WHERE id=? AND tenant_id=?",
      Json::array({issue_at, built.base, built.tax, built.total, built.rate, built.xml, built.qrBase64,
                   built.draftSha256, json::spaced(validation), key[0], tenant_id}));
  store::audit(c, tenant_id, "tenant", "zatca_testprod_vat_rebind",
               "إعادة ربط Test Production VAT من " +
                   (previous_vat.empty() ? std::string("غير معروف") : previous_vat) + " إلى VAT الشهادة " +
                   certificate_vat + " للمستند " + number);
  // Read back so that the caller sees the new status and not the one in work, which dates from
  // before the UPDATE. sign_fixture decides by that status.
  const std::optional<store::Row> now =
      c.query_one("SELECT * FROM zatca_invoices WHERE id=? AND tenant_id=?", key);
  return {now.value_or(work), true, certificate_vat};
}

namespace {

// Used when both steps were done before the call. No document was touched, so the reply carries no
// invoice or submission members.
Json settled_reply(const Json& progress) {
  Json out = Json::object();
  out["ok"] = true;
  out["complete"] = true;
  out["progress"] = progress;
  out["alreadyComplete"] = true;
  return out;
}

// A fixture made or signed now would move the chain hash under another unsigned document, whose
// cited hash would then no longer name the last signed one. Only a resubmission leaves the chain
// alone.
void refuse_stale_chain(store::LockedConnection& c, std::int64_t tenant_id,
                        const std::optional<store::Row>& fixture, const std::string& found_status,
                        const store::Row& profile) {
  const bool needs_signing = found_status == "draft_unsigned" || found_status == "testprod_prepare_failed";
  // All three conditions are needed. Without a fixture one would be created, an unsigned one would
  // be signed, and one with another VAT would be rebuilt and then signed. A testprod_submit_failed
  // fixture whose VAT matches meets them, so other drafts of the tenant do not hold up its
  // resubmission.
  const bool resubmit_only =
      fixture && !needs_signing &&
      zatca_test_production_xml_vat(Json(value::text_or_empty(*fixture, "xml_draft").empty()
                                             ? value::text_or_empty(*fixture, "xml_signed")
                                             : value::text_or_empty(*fixture, "xml_draft"))) ==
          detail::zatca_test_production_certificate_vat(profile);
  if (!resubmit_only) {
    if (const auto pending = other_pending(c, tenant_id, fixture ? whole_of(*fixture, "id") : 0))
      throw ValueError(detail::zatca_pending_refusal(*pending));
  }
}

// The fixture of this step: the one found, bound to the certificate's VAT, or a new one.
struct StepFixture {
  std::int64_t id = 0;
  std::string status;
  bool resumed = false;
  bool rebound = false;
  std::string certificate_vat;
};

StepFixture take_fixture(store::LockedConnection& c, std::int64_t tenant_id,
                         const std::optional<store::Row>& fixture, const store::Row& profile,
                         const std::string& mode, const std::string& scope) {
  StepFixture taken;
  // release() is reached only when the whole rebuild or creation went through; an exception leaves
  // the savepoint unreleased.
  store::Savepoint sp(c);
  if (fixture) {
    auto [now, was_rebound, vat] =
        detail::zatca_refresh_test_production_fixture_for_certificate_vat(c, tenant_id, *fixture, profile);
    taken.id = whole_of(now, "id");
    taken.status = value::text_form(value::member(now, "status"));
    taken.resumed = true;
    taken.rebound = was_rebound;
    taken.certificate_vat = vat;
  } else {
    // Passing the profile skips the scope check, which holds because the running step derived
    // scope from this same row.
    detail::CreatedFixture made = detail::create_fixture(c, tenant_id, mode, scope, &profile);
    taken.id = made.id;
    taken.status = "draft_unsigned";
    taken.certificate_vat = std::move(made.certificate_vat);
  }
  sp.release();
  return taken;
}

// Signs a fixture that is not signed yet; a failure is marked on it and refused.
void sign_fixture(store::LockedConnection& c, std::int64_t tenant_id, const StepFixture& fixture) {
  // Any other status means that an earlier call got past signing, and signing again would move the
  // chain for no gain.
  if (fixture.status != "draft_unsigned" && fixture.status != "testprod_prepare_failed") return;
  // The message is carried out of the block so that the savepoint is closed before the failure is
  // marked. Marked inside, the failure record would belong to the very work being abandoned.
  std::optional<std::string> failure;
  {
    store::Savepoint sp(c);
    try {
      // The invoice hash leaves the signature blocks out, so the kept draft and its cited hash give
      // the same hash again.
      if (fixture.status == "testprod_prepare_failed")
        c.execute(
            "UPDATE zatca_invoices SET status='draft_unsigned', invoice_hash='', xml_signed='' WHERE id=? "
            "AND "
            "tenant_id=?",
            Json::array({fixture.id, tenant_id}));
      zatca_sdk_sign(c, tenant_id, fixture.id, "production");
      sp.release();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) {
    mark_failure(c, tenant_id, fixture.id, true, *failure);
    throw ValueError("فشل تجهيز مستند Test Production: " + *failure);
  }
}

// Sends the fixture to the sandbox; a failure is marked on it and refused.
Json submit_fixture(store::LockedConnection& c, std::int64_t tenant_id, std::int64_t id) {
  // Only an exception counts as a failure here. A rejection by the authority comes back as an
  // ordinary result, with its status already stored by zatca_submit_sandbox.
  Json submitted;
  std::optional<std::string> failure;
  {
    // The savepoint covers the submission alone. The signature was released before it, so after a
    // failed submission the signed document remains and the next call only sends it.
    store::Savepoint sp(c);
    try {
      submitted = zatca_submit_sandbox(c, tenant_id, id);
      sp.release();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) {
    // Written once the savepoint has closed, as in sign_fixture, so the mark outlives the failed
    // attempt.
    mark_failure(c, tenant_id, id, false, *failure);
    throw ValueError("فشل إرسال Test Production إلى Developer Sandbox: " + *failure);
  }
  return submitted;
}

}  // namespace

Json zatca_run_test_production_step(store::LockedConnection& c, std::int64_t tenant_id) {
  // Read once and handed down, so that the scope, the VAT check and a new fixture all rest on the
  // same credential.
  const store::Row profile = zatca_profile_row(c, tenant_id);
  const std::string scope = detail::zatca_test_production_scope(profile);
  if (scope.empty()) throw ValueError("احصل على Test Production CSID أولًا");
  if (!complete_flag(detail::zatca_compliance_progress(c, tenant_id, profile)))
    throw ValueError("أكمل Compliance 6/6 قبل اختبار Test Production");
  // Progress is looked up under the current scope only, so a step finished under an earlier
  // credential has to be done again.
  const Json before = progress_of_scope(c, tenant_id, scope);
  if (complete_flag(before)) return settled_reply(before);
  std::string mode = value::text_form(before["nextMode"]);
  // nextMode is empty only when both steps are done, and that case has returned above, so this is
  // just a guard.
  if (mode.empty()) mode = "standard";

  const std::optional<store::Row> found =
      detail::zatca_find_test_production_fixture(c, tenant_id, scope, mode);
  const std::string found_status = found ? value::text_or_empty(*found, "status") : std::string();
  // A finished fixture is answered from the stored progress and not sent a second time.
  if (found_status == "sandbox_cleared" || found_status == "sandbox_reported") {
    const Json progress = progress_of_scope(c, tenant_id, scope);
    Json out = Json::object();
    out["ok"] = true;
    out["complete"] = progress["complete"];
    out["progress"] = progress;
    out["mode"] = mode;
    out["resumed"] = true;
    return out;
  }
  // This must come before take_fixture, which may create or rebuild a document. It is given the
  // status as found, since a rebuild changes it.
  refuse_stale_chain(c, tenant_id, found, found_status, profile);
  const StepFixture fixture = take_fixture(c, tenant_id, found, profile, mode, scope);
  sign_fixture(c, tenant_id, fixture);
  const Json submitted = submit_fixture(c, tenant_id, fixture.id);

  // Worked out afresh because the submission has just changed the fixture's status. After a
  // rejection the count stays where it was and nextMode names the same step again.
  const Json progress = progress_of_scope(c, tenant_id, scope);
  std::string number;
  if (const auto r = c.query_one("SELECT invoice_number FROM zatca_invoices WHERE id=? AND tenant_id=?",
                                 Json::array({fixture.id, tenant_id})))
    number = value::text_or_empty(*r, "invoice_number");
  Json out = Json::object();
  // The outcome is taken from the submission's own result, so a rejected document ends in a normal
  // return and not in an exception.
  out["ok"] = detail::readiness_ok(submitted);
  out["complete"] = progress["complete"];
  out["mode"] = mode;
  out["invoiceId"] = fixture.id;
  out["invoiceNumber"] = number;
  out["submitted"] = submitted;
  out["progress"] = progress;
  out["resumed"] = fixture.resumed;
  out["vatRebound"] = fixture.rebound;
  out["certificateVat"] = fixture.certificate_vat;
  return out;
}

}  // namespace tavek::einvoice
