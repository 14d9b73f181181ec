/*
 * Advances a tenant's compliance run by one document per call. It takes the first missing pair,
 * moves an old unsigned draft out of the way, takes up or creates a fixture, signs it if needed,
 * has it checked and counts the progress again. Stages that write run in savepoints of their own;
 * when signing or checking throws, its changes are undone and a failure status is written outside
 * the savepoint, from which the next call resumes. Nothing is committed here, so a caller that
 * rolls back on the ValueError loses that status too.
 */
#include "server/einvoice/onboarding/compliance_step.h"

#include <exception>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"
#include "server/dates.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/documents/signing.h"
#include "server/einvoice/onboarding/compliance_checks.h"
#include "server/einvoice/onboarding/compliance_fixtures.h"
#include "server/einvoice/record_fields.h"
#include "server/release.h"
#include "server/store/audit.h"

namespace tavek::einvoice {

namespace {

// Gives 0 when the id is absent or not a whole number.
std::int64_t id_of(const Json& record) {
  return value::whole_number(value::member(record, "id")).value_or(0);
}

// Rethrows to recover the message. An exception outside std::exception yields an empty text, so
// the failure can still be recorded. The pointer must not be null, which both callers test first.
std::string caught_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string();
  }
}

// The marking a failed signing or check leaves on the fixture, so that the next call resumes it.
// An error while writing it replaces the failure.
void mark_failure(store::Connection& c, std::int64_t tenant_id, std::int64_t invoice_id, bool preparation,
                  const std::string& msg) {
  Json record = Json::object();
  record["stage"] = preparation ? "sdk_prepare" : "compliance_api";
  record["error"] = msg;
  record["build"] = server::BUILD_ID;
  // The two statuses lead the next call to different places: after compliance_prepare_failed the
  // fixture is signed again, after compliance_submit_failed it goes straight to the check with
  // what was already prepared.
  c.execute("UPDATE zatca_invoices SET status=?,zatca_response=? WHERE id=? AND tenant_id=?",
            Json::array({preparation ? "compliance_prepare_failed" : "compliance_submit_failed",
                         json::spaced(record), invoice_id, tenant_id}));
  const std::string detail =
      (preparation ? "فشل تجهيز مستند Compliance رقم " : "فشل إرسال مستند Compliance رقم ") +
      std::to_string(invoice_id) + ": " + text::cut(msg, 300);
  // The audit text holds at most 300 characters of the message; the full message is in
  // zatca_response.
  store::audit(c, tenant_id, "tenant",
               preparation ? "zatca_compliance_prepare_failed" : "zatca_compliance_submit_failed", detail);
}

// What the reply reports of a fixture that needs no signing, read from its stored row.
Json stored_preparation(store::Connection& c, std::int64_t tenant_id, std::int64_t invoice_id,
                        const std::string& mode, const std::string& known_status) {
  // These defaults are the answer if the row cannot be read. From a row that is found, mode and
  // status replace them only when not empty.
  Json p = Json::object();
  p["mode"] = mode;
  p["status"] = known_status;
  p["invoiceHash"] = "";
  p["qrReady"] = false;
  const auto row = c.query_one("SELECT * FROM zatca_invoices WHERE id=? AND tenant_id=?",
                               Json::array({invoice_id, tenant_id}));
  if (!row) return p;
  if (std::string m = value::text_or_empty(*row, "report_mode"); !m.empty()) p["mode"] = m;
  if (std::string s = value::text_or_empty(*row, "status"); !s.empty()) p["status"] = s;
  p["invoiceHash"] = value::text_or_empty(*row, "invoice_hash");
  p["qrReady"] = !text::trim(value::text_or_empty(*row, "qr_base64")).empty();
  return p;
}

// Only a JSON boolean counts: the number 1, the text "true" and an absent member all give false.
bool is_true(const Json& record, const char* name) {
  const Json* v = value::member(record, name);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

// Looks at a single draft, the one with the lowest counter value, and reports what it did as none,
// resume_fixture or preserved_legacy. Drafts behind it wait for later calls. The caller needs the
// action to decide whether this draft is the fixture to go on with.
Json detail::zatca_preserve_legacy_unsigned_before_compliance(store::LockedConnection& c,
                                                              std::int64_t tenant_id,
                                                              const std::string& rid) {
  const auto row = c.query_one(
      "SELECT * FROM zatca_invoices WHERE tenant_id=? AND status='draft_unsigned' ORDER BY icv, id LIMIT 1",
      Json::array({tenant_id}));
  Json out = Json::object();
  if (!row) {
    out["action"] = "none";
    return out;
  }
  const std::int64_t id = id_of(*row);
  const std::string number = value::text_or_empty(*row, "invoice_number");
  // Both the source kind and the request id must match; a fixture left from an earlier request is
  // handled below like any other old draft.
  if (value::text_or_empty(*row, "source_kind") == kComplianceFixtureSource &&
      value::text_or_empty(*row, "compliance_request_id") == rid) {
    out["action"] = "resume_fixture";
    out["invoiceId"] = id;
    out["invoiceNumber"] = number;
    out["mode"] = value::text_or_empty(*row, "report_mode");
    out["kind"] = value::text_or_empty(*row, "document_kind");
    return out;
  }
  // A hash, signed XML or stored answer shows that preparation went beyond a local draft. Such a
  // document is refused before any write, since the note below would state that it was not sent.
  for (const char* evidence : {"invoice_hash", "xml_signed", "zatca_response"}) {
    if (!text::trim(value::text_or_empty(*row, evidence)).empty()) {
      throw ValueError(
          "يوجد مستند غير موقع سابق (" + number +
          "). يحمل بيانات تجهيز/إرسال ولا يمكن تجاوزه تلقائيًا. افتحه من سجل الفواتير الإلكترونية "
          "وراجعه أولًا.");
    }
  }
  // Members already recorded are kept and the new ones added beside them; a text that is not a
  // JSON object is replaced by a new record.
  const auto earlier = json::try_parse(value::text_or_empty(*row, "validation_json"));
  Json validation = earlier && earlier->is_object() ? *earlier : Json::object();
  validation["sandboxLegacyDraftPreserved"] = true;
  validation["preservedByBuild"] = server::BUILD_ID;
  validation["preservedAt"] = server::now_iso();
  validation["reason"] = "unsigned_local_draft_before_compliance";
  Json note = Json::object();
  note["stage"] = "compliance_runner";
  note["action"] = "preserved_unsigned_legacy_draft";
  note["build"] = server::BUILD_ID;
  note["note"] =
      "لم يرسل هذا المستند إلى ZATCA ولم يحذف؛ تم فقط إخراجه من حالة draft_unsigned حتى لا يمنع اختبارات "
      "Developer Sandbox.";
  // Only the status and the two JSON columns change. Number, counter value and XML stay, so the
  // document keeps its place in the chain while no longer being selected as a draft.
  c.execute(
      "UPDATE zatca_invoices SET status='sandbox_legacy_draft_preserved',validation_json=?,zatca_response=? "
      "WHERE id=? AND tenant_id=?",
      Json::array({json::spaced(validation), json::spaced(note), id, tenant_id}));
  store::audit(
      c, tenant_id, "tenant", "zatca_compliance_preserve_legacy_draft",
      "تم حفظ المسودة المحلية غير الموقعة " + number + " كسجل تاريخي دون إرسالها، ثم تحرير مسار Compliance");
  out["action"] = "preserved_legacy";
  out["invoiceId"] = id;
  out["invoiceNumber"] = number;
  return out;
}

namespace {

// Carries no step, prepared or check members, because no document is handled once everything
// required has passed.
Json complete_reply(const Json& progress) {
  Json done = Json::object();
  done["ok"] = true;
  done["complete"] = true;
  done["progress"] = progress;
  done["message"] = "اكتملت جميع فحوص Compliance المطلوبة";
  return done;
}

// The fixture of this step and its status once it is ready for signing or checking.
struct StepFixture {
  std::int64_t id = 0;
  std::string status;
  bool resumed = false;
};

// Takes up the fixture left by an earlier call (a failed one made ready to sign again), or makes a
// new one.
StepFixture take_fixture(store::LockedConnection& c, std::int64_t tenant_id,
                         const std::optional<store::Row>& existing, const std::string& mode,
                         const std::string& kind) {
  StepFixture f;
  if (!existing) {
    // Covers the numbering, the row and its audit entry, so a creation that throws leaves none of
    // them behind. No failure is marked then, as there is no fixture to mark.
    store::Savepoint sp(c);
    f.id = zatca_create_compliance_fixture(c, tenant_id, mode, kind);
    sp.release();
    f.status = "draft_unsigned";
    return f;
  }
  f.id = id_of(*existing);
  f.status = value::text_or_empty(*existing, "status");
  const bool hashed = !text::trim(value::text_or_empty(*existing, "invoice_hash")).empty();
  // A preparation-failed fixture that kept a hash is rebuilt like a rejected one: signing refuses
  // anything but an unsigned draft, so a plain reset would fail at every call.
  if (f.status == "compliance_failed" || (f.status == "compliance_prepare_failed" && hashed)) {
    store::Savepoint sp(c);
    detail::zatca_refresh_failed_compliance_fixture(c, tenant_id, *existing);
    sp.release();
    f.status = "draft_unsigned";
  } else if (f.status == "compliance_prepare_failed") {
    store::Savepoint sp(c);
    c.execute("UPDATE zatca_invoices SET status='draft_unsigned' WHERE id=? AND tenant_id=?",
              Json::array({f.id, tenant_id}));
    sp.release();
    f.status = "draft_unsigned";
  }
  f.resumed = true;
  return f;
}

// Signs a fixture that is not signed yet (a failure is marked on it and refused); for one that is,
// what its stored row says.
Json prepare_fixture(store::LockedConnection& c, std::int64_t tenant_id, const StepFixture& fixture,
                     const std::string& mode) {
  // An already signed or hashed fixture is not signed a second time; its stored row supplies the
  // same members for the reply.
  if (fixture.status != "draft_unsigned" && fixture.status != "compliance_prepare_failed")
    return stored_preparation(c, tenant_id, fixture.id, mode, fixture.status);
  Json preparation;
  std::exception_ptr failure;
  try {
    // Declared inside the try block so that unwinding ends it before the handler runs. Partial
    // changes of the signing are thus undone before mark_failure writes, and the marking is not
    // undone with them.
    store::Savepoint sp(c);
    preparation = zatca_sdk_sign(c, tenant_id, fixture.id, "compliance");
    sp.release();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string msg = caught_message(failure);
    mark_failure(c, tenant_id, fixture.id, true, msg);
    // Thrown after the marking, and as ValueError whatever the original type was.
    throw ValueError("فشل تجهيز مستند المطابقة عبر ZATCA SDK: " + msg);
  }
  return preparation;
}

// The authority's compliance check of the fixture; a failure is marked on it and refused.
Json check_fixture(store::LockedConnection& c, std::int64_t tenant_id, std::int64_t id) {
  Json check;
  std::exception_ptr failure;
  // A rejection by the authority does not come this way: zatca_compliance_check returns it with ok
  // false and stores compliance_failed. What lands in the handler are errors such as a transport
  // failure or a missing credential. The savepoint undoes database changes only; a request already
  // sent stays sent.
  try {
    store::Savepoint sp(c);
    check = zatca_compliance_check(c, tenant_id, id);
    sp.release();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const std::string msg = caught_message(failure);
    mark_failure(c, tenant_id, id, false, msg);
    throw ValueError("فشل إرسال مستند المطابقة إلى ZATCA Sandbox: " + msg);
  }
  return check;
}

}  // namespace

Json zatca_next_compliance_step(store::LockedConnection& c, std::int64_t tenant_id) {
  // Read once and used for both progress counts, so the figures before and after the step refer to
  // the same request id.
  const store::Row profile = zatca_profile_row(c, tenant_id);
  const Json progress = detail::zatca_compliance_progress(c, tenant_id, profile);
  if (is_true(progress, "complete")) return complete_reply(progress);
  const Json* missing = value::member(progress, "missing");
  if (!missing || !missing->is_array() || missing->empty())
    throw ValueError("لا توجد خطوة Compliance قابلة للتنفيذ");
  // The first missing pair decides the step. Since progress lists the invoice before the notes of
  // its mode, the base invoice is handled first.
  const std::string mode = value::text_or_empty(missing->front(), "mode");
  const std::string kind = value::text_or_empty(missing->front(), "kind");
  const std::string rid = value::text_or_empty(profile, "compliance_request_id");

  Json legacy;
  {
    // Released before the fixture is taken up, so a preserved draft stays preserved when signing
    // or checking fails afterwards.
    store::Savepoint sp(c);
    legacy = detail::zatca_preserve_legacy_unsigned_before_compliance(c, tenant_id, rid);
    sp.release();
  }
  std::optional<store::Row> existing =
      detail::zatca_find_resumable_compliance_fixture(c, tenant_id, rid, mode, kind);
  // The draft with the lowest counter value takes precedence over the newest resumable fixture
  // found above, provided it belongs to the same pair. A draft for another pair is left for the
  // call that reaches that pair.
  if (value::text_or_empty(legacy, "action") == "resume_fixture" &&
      value::text_or_empty(legacy, "mode") == mode && value::text_or_empty(legacy, "kind") == kind) {
    existing = c.query_one("SELECT * FROM zatca_invoices WHERE id=? AND tenant_id=?",
                           Json::array({legacy["invoiceId"], tenant_id}));
  }
  const StepFixture fixture = take_fixture(c, tenant_id, existing, mode, kind);
  const Json preparation = prepare_fixture(c, tenant_id, fixture, mode);
  const Json check = check_fixture(c, tenant_id, fixture.id);

  // Counted again because the check has just changed the row's status: a first passed document
  // under "1100" moves passed from 0 to 1 of 6.
  const Json after = detail::zatca_compliance_progress(c, tenant_id, profile);
  std::string number;
  if (const auto r = c.query_one("SELECT invoice_number FROM zatca_invoices WHERE id=? AND tenant_id=?",
                                 Json::array({fixture.id, tenant_id})))
    number = value::text_or_empty(*r, "invoice_number");

  Json step = Json::object();
  step["mode"] = mode;
  step["kind"] = kind;
  step["invoiceId"] = fixture.id;
  step["invoiceNumber"] = number;
  Json prepared = Json::object();
  // Preparation comes either from the signing or from the stored row, so the values of this step
  // stand in for a member it lacks.
  prepared["mode"] = value::member(preparation, "mode") ? preparation["mode"] : Json(mode);
  prepared["status"] = value::member(preparation, "status") ? preparation["status"] : Json(fixture.status);
  // The reply says whether a hash exists, not what it is.
  prepared["invoiceHashReady"] = !value::text_or_empty(preparation, "invoiceHash").empty();
  prepared["qrReady"] = is_true(preparation, "qrReady");

  Json out = Json::object();
  // This is the authority's verdict, not a sign that the call went through: a rejected document
  // gives ok false in a normal reply, and the next call rebuilds it from compliance_failed.
  out["ok"] = is_true(check, "ok");
  out["complete"] = is_true(after, "complete");
  out["step"] = step;
  out["prepared"] = prepared;
  out["check"] = check;
  out["progress"] = after;
  out["resumed"] = fixture.resumed;
  out["legacyDraft"] = legacy;
  return out;
}

}  // namespace tavek::einvoice
