// The compliance step through its route over real sockets: fixtures signed by the stand-in SDK
// through the fake java and checked by the authority stand-in over HTTPS, one per call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/text.h"
#include "server/einvoice/onboarding/compliance_fixtures.h"
#include "server/release.h"
#include "server/store/open_connection.h"
#include "server/store/schema.h"
#include "server/store/unit_of_work.h"
#include "tests/http/onboarding_world.h"
#include "tests/support/json_reads.h"

namespace tavek::http {
namespace {

using tavek::testing::keys;

using testing::OnboardingWorld;

constexpr const char* kRoute = "/api/client/zatca/compliance-next";
// The two prefixes tell which half of the step failed, signing or submission. The inner error
// follows directly, so a test can cut the prefix off to get the text that was stored.
const std::string kPrepareFailed = "فشل تجهيز مستند المطابقة عبر ZATCA SDK: ";
const std::string kSubmitFailed = "فشل إرسال مستند المطابقة إلى ZATCA Sandbox: ";

class ComplianceStep : public OnboardingWorld {
 protected:
  void ready(Json scenario = Json::object()) {
    start(std::move(scenario));
    install_sdk();
    // The credential is obtained through the running server, so this comes after start(). The
    // request ID is kept because fixtures are tied to it: one that carries another ID belongs to
    // an older request.
    rid_ = obtain_compliance();
  }
  tavek::testing::RawReply step() { return post_route(kRoute); }
  // Ordered by id, so back() is the newest fixture. Commercial drafts made by pending() are left
  // out unless the test gives them this source kind.
  std::vector<store::Row> fixtures() {
    return store::conn().query(
        "SELECT * FROM zatca_invoices WHERE source_kind='zatca_compliance_fixture' ORDER BY id");
  }
  // The id must exist, since the row is dereferenced unchecked.
  store::Row invoice(std::int64_t id) {
    return *store::conn().query_one("SELECT * FROM zatca_invoices WHERE id=?", Json::array({id}));
  }
  // The result is optional because the tenant has no chain row until a first document is created,
  // and several tests check for that absence.
  std::optional<store::Row> chain() {
    return store::conn().query_one("SELECT * FROM zatca_invoice_chain WHERE tenant_id=?",
                                   Json::array({kTenant}));
  }
  static std::int64_t audit_count() {
    return store::conn().query_one("SELECT count(*) AS n FROM audit")->at("n").get<std::int64_t>();
  }
  // Actions of the audit rows after the first n.
  static std::vector<std::string> actions_after(std::int64_t n) {
    std::vector<std::string> out;
    // The count taken earlier serves as an id here, which holds while audit ids run from 1 without
    // gaps: with 12 rows noted, the new ones start at id 13.
    for (const auto& r :
         store::conn().query("SELECT action FROM audit WHERE id>? ORDER BY id", Json::array({n})))
      out.push_back(r.at("action"));
    return out;
  }
  static std::optional<store::Row> last_audit(const std::string& action) {
    return store::conn().query_one("SELECT * FROM audit WHERE action=? ORDER BY id DESC LIMIT 1",
                                   Json::array({action}));
  }
  // An unsigned record of the tenant inserted as it stands (no chain row is made).
  std::int64_t pending(const Json& columns) {
    // As it stands this is a commercial draft with no hash, signed XML or answer, the kind that a
    // step may preserve. Its number 500 keeps it well apart from the fixtures, which count from 1.
    Json row = {{"tenant_id", kTenant},
                {"icv", 500},
                {"invoice_number", "INV-TV-000001-000500"},
                {"uuid", "00000000-0000-4000-8000-000000000500"},
                {"invoice_type", "simplified"},
                {"source_kind", "manual"},
                {"issue_at", "2026-01-01T08:00:00+03:00"},
                {"status", "draft_unsigned"},
                {"created_at", "2026-01-01T08:00:00"},
                {"xml_draft", "<Invoice/>"}};
    // Given columns replace a default of the same name or add a new one, so a test states what
    // differs and no more.
    for (const auto& [k, v] : columns.items()) row[k] = v;
    std::string names, marks;
    Json values = Json::array();
    // Names, marks and values grow in the same pass, which keeps them aligned: two columns give
    // "tenant_id,icv" and "?,?" with two values in that order.
    for (const auto& [k, v] : row.items()) {
      names += (names.empty() ? "" : ",") + k;
      marks += marks.empty() ? "?" : ",?";
      values.push_back(v);
    }
    store::Connection c = store::conn();
    c.execute("INSERT INTO zatca_invoices(" + names + ") VALUES(" + marks + ")", values);
    // The id belongs to this connection's last insert, so it is read before the connection is used
    // for anything else.
    const std::int64_t id = c.last_insert_rowid();
    c.commit();
    return id;
  }
  // Creates the document without signing or sending it, so it stays an unsigned draft that has
  // already taken its number in the chain.
  std::int64_t fixture(const std::string& mode, const std::string& kind) {
    return store::locked_section([&](store::LockedConnection& c) {
      return einvoice::zatca_create_compliance_fixture(c, kTenant, mode, kind);
    });
  }
  // Changes the status and leaves hash, XML and answer as they are, so a test can build a
  // combination of columns that the steps above it did not produce.
  void set_status(std::int64_t id, const std::string& status) {
    store::Connection c = store::conn();
    c.execute("UPDATE zatca_invoices SET status=? WHERE id=?", Json::array({status, id}));
    c.commit();
  }

  std::string rid_;
};

TEST_F(ComplianceStep, SixCallsPassEveryPairInOrderAndTheSeventhIsComplete) {
  ready();
  // The order is part of the rule: the standard documents come before the simplified ones, and
  // within a mode the invoice comes before its credit and debit notes.
  const std::pair<const char*, const char*> pairs[] = {{"standard", "invoice"},  {"standard", "credit"},
                                                       {"standard", "debit"},    {"simplified", "invoice"},
                                                       {"simplified", "credit"}, {"simplified", "debit"}};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const std::int64_t audits = audit_count();
    const auto r = step();
    ASSERT_EQ(r.status, 200) << r.body;
    const Json reply = reply_json(r);
    EXPECT_EQ(keys(reply), (std::vector<std::string>{"ok", "complete", "step", "prepared", "check",
                                                     "progress", "resumed", "legacyDraft"}));
    EXPECT_EQ(reply["ok"], true);
    // The sixth call, with i at 5, already reports completion, so a client need not make a seventh
    // to learn of it.
    EXPECT_EQ(reply["complete"], i == 5);
    const store::Row fx = fixtures().back();
    // Both sides are compared as serialised text, so the order of the keys counts too.
    EXPECT_EQ(json::spaced(reply["step"]), json::spaced(Json{{"mode", pairs[i].first},
                                                             {"kind", pairs[i].second},
                                                             {"invoiceId", fx.at("id")},
                                                             {"invoiceNumber", fx.at("invoice_number")}}));
    // Indexes 3 to 5 are the simplified pairs. Those end up signed with a QR code, while a
    // standard document is hashed and has no QR at this stage.
    const bool simplified = i >= 3;
    EXPECT_EQ(json::spaced(reply["prepared"]),
              json::spaced(Json{{"mode", pairs[i].first},
                                {"status", simplified ? "signed_sandbox" : "hashed_sandbox"},
                                {"invoiceHashReady", true},
                                {"qrReady", simplified}}));
    EXPECT_EQ(keys(reply["check"]), (std::vector<std::string>{"ok", "http", "status", "response"}));
    EXPECT_EQ(reply["check"]["http"], 200);
    EXPECT_EQ(reply["check"]["status"], "compliance_pass");
    EXPECT_EQ(reply["check"]["response"]["validationResults"]["status"], "PASS");
    EXPECT_EQ(reply["progress"]["passed"], static_cast<int>(i + 1));
    EXPECT_EQ(reply["resumed"], false);
    EXPECT_EQ(json::spaced(reply["legacyDraft"]), "{\"action\": \"none\"}");
    // Exactly these three rows show that a call makes one document, prepares it once and checks it
    // once.
    EXPECT_EQ(actions_after(audits), (std::vector<std::string>{"zatca_compliance_fixture",
                                                               "zatca_sdk_prepare", "zatca_compliance"}));
  }
  const auto all = fixtures();
  ASSERT_EQ(all.size(), 6u);
  // Documents are numbered from 1 and linked by hash: the first points at the fixed initial value
  // and every later one at the hash of its predecessor. The chain row then holds 7 as the next
  // number and the sixth hash as the link for the next document.
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].at("icv"), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(all[i].at("previous_invoice_hash"),
              i == 0 ? Json(store::ZATCA_INITIAL_PIH) : all[i - 1].at("invoice_hash"));
    EXPECT_EQ(all[i].at("status"), "compliance_pass");
    EXPECT_EQ(all[i].at("compliance_request_id"), rid_);
  }
  EXPECT_EQ(chain()->at("next_icv"), 7);
  EXPECT_EQ(chain()->at("previous_invoice_hash"), all.back().at("invoice_hash"));

  // These three counts are taken before the extra call, so the checks after it prove that a
  // finished run writes no audit row, sends nothing and starts no SDK process.
  const std::int64_t audits = audit_count();
  const std::size_t sent = fake_->requests().size();
  const std::size_t runs = sdk_runs();
  const auto r = step();
  ASSERT_EQ(r.status, 200);
  // The complete reply has a shape of its own, without step, prepared or check, and is compared as
  // raw text.
  EXPECT_EQ(
      r.body,
      "{\"ok\": true, \"complete\": true, \"progress\": {\"required\": 6, \"passed\": 6, \"complete\": true, "
      "\"missing\": []}, \"message\": \"اكتملت جميع فحوص Compliance المطلوبة\"}");
  EXPECT_EQ(audit_count(), audits);
  EXPECT_EQ(fixtures().size(), 6u);
  EXPECT_EQ(fake_->requests().size(), sent);
  EXPECT_EQ(sdk_runs(), runs);
}

TEST_F(ComplianceStep, ARejectionIsCommittedAndTheNextCallRebuildsTheSameDocument) {
  Json scenario;
  scenario["/compliance/invoices"] =
      Json::array({{{"status", 400}, {"json", {{"validationResults", {{"status", "ERROR"}}}}}}});
  ready(scenario);
  auto r = step();
  // The route answers 200 even though the document was rejected: the step itself ran, and the
  // verdict is in ok and check.
  ASSERT_EQ(r.status, 200) << r.body;
  Json reply = reply_json(r);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["complete"], false);
  EXPECT_EQ(json::spaced(reply["check"]),
            "{\"ok\": false, \"http\": 400, \"status\": \"compliance_failed\", \"response\": "
            "{\"validationResults\": "
            "{\"status\": \"ERROR\"}}}");
  const store::Row rejected = fixtures().back();
  // The rejection has to survive in the table, as the next call finds the document to rebuild by
  // it.
  EXPECT_EQ(rejected.at("status"), "compliance_failed");
  EXPECT_EQ(rejected.at("zatca_response"),
            "{\"http\": 400, \"body\": {\"validationResults\": {\"status\": \"ERROR\"}}}");

  const std::int64_t audits = audit_count();
  r = step();
  ASSERT_EQ(r.status, 200) << r.body;
  reply = reply_json(r);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["resumed"], true);
  EXPECT_EQ(reply["step"]["invoiceId"], rejected.at("id"));
  ASSERT_EQ(fixtures().size(), 1u);
  const store::Row passed = fixtures().back();
  // The rebuilt document keeps its number, UUID, place in the chain and previous hash. With one
  // fixture row and the next number still at 2, the rejection has used up no second number.
  for (const char* same : {"invoice_number", "uuid", "icv", "previous_invoice_hash"}) {
    EXPECT_EQ(passed.at(same), rejected.at(same)) << same;
  }
  EXPECT_EQ(passed.at("status"), "compliance_pass");
  EXPECT_EQ(chain()->at("next_icv"), 2);
  // The first row says rebuild where a new document would say fixture, and a new signing follows
  // because the content was made afresh.
  EXPECT_EQ(actions_after(audits), (std::vector<std::string>{"zatca_compliance_fixture_rebuild",
                                                             "zatca_sdk_prepare", "zatca_compliance"}));
}

TEST_F(ComplianceStep, UnsignedLegacyDraftsArePreservedAndEvidenceStopsTheStep) {
  ready();
  // Evidence of preparation or submission: refused at every call, nothing written.
  for (const char* column : {"invoice_hash", "xml_signed", "zatca_response"}) {
    SCOPED_TRACE(column);
    const std::int64_t id = pending({{column, " x "}});
    const std::int64_t audits = audit_count();
    // The second call must meet the same refusal, which it would not if the first had changed the
    // draft's status.
    for (int call = 0; call < 2; ++call) {
      const auto r = step();
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(error(r),
                "يوجد مستند غير موقع سابق (INV-TV-000001-000500). يحمل بيانات تجهيز/إرسال ولا يمكن تجاوزه "
                "تلقائيًا. افتحه من سجل الفواتير الإلكترونية وراجعه أولًا.");
    }
    EXPECT_EQ(invoice(id).at("status"), "draft_unsigned");
    EXPECT_EQ(audit_count(), audits);
    EXPECT_TRUE(fixtures().empty());
    // No chain row means the refusal came before a fixture was created and a number taken.
    EXPECT_FALSE(chain());
    store::Connection c = store::conn();
    // The row is removed so that the next column is tested alone and the last part of the test
    // starts without evidence.
    c.execute("DELETE FROM zatca_invoices WHERE id=?", Json::array({id}));
    c.commit();
  }

  // A commercial draft whose answer holds blanks only: preserved, and the step goes on.
  const std::int64_t id =
      pending({{"zatca_response", " \n\t "}, {"validation_json", "{\"note\": \"x\", \"reason\": 1}"}});
  const std::int64_t audits = audit_count();
  const auto r = step();
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = reply_json(r);
  EXPECT_EQ(json::spaced(reply["legacyDraft"]),
            "{\"action\": \"preserved_legacy\", \"invoiceId\": " + std::to_string(id) +
                ", \"invoiceNumber\": \"INV-TV-000001-000500\"}");
  EXPECT_EQ(reply["ok"], true);
  const store::Row kept = invoice(id);
  EXPECT_EQ(kept.at("status"), "sandbox_legacy_draft_preserved");
  EXPECT_EQ(kept.at("xml_draft"), "<Invoice/>");
  const Json validation = json::parse(kept.at("validation_json").get<std::string>());
  // The existing validation object is extended, not replaced: note survives, while reason keeps
  // its place but changes from 1 to the text below. The three new keys follow.
  EXPECT_EQ(keys(validation), (std::vector<std::string>{"note", "reason", "sandboxLegacyDraftPreserved",
                                                        "preservedByBuild", "preservedAt"}));
  EXPECT_EQ(validation["reason"], "unsigned_local_draft_before_compliance");
  EXPECT_EQ(validation["sandboxLegacyDraftPreserved"], true);
  EXPECT_EQ(validation["preservedByBuild"], server::BUILD_ID);
  // Nineteen characters is the length of a stamp like 2026-01-01T08:00:00, with no fraction or
  // zone.
  EXPECT_EQ(validation["preservedAt"].get<std::string>().size(), 19u);
  // The blank answer is replaced by a note on what was done, with the build that did it. The note
  // states that the draft was neither sent nor deleted.
  EXPECT_EQ(
      kept.at("zatca_response"),
      std::string("{\"stage\": \"compliance_runner\", \"action\": \"preserved_unsigned_legacy_draft\", "
                  "\"build\": \"") +
          server::BUILD_ID +
          "\", \"note\": \"لم يرسل هذا المستند إلى ZATCA ولم يحذف؛ تم فقط إخراجه من حالة draft_unsigned "
          "حتى لا يمنع اختبارات Developer Sandbox.\"}");
  // The draft is moved out of the way first and the step's own document is created after it, all
  // within the one call.
  EXPECT_EQ(actions_after(audits),
            (std::vector<std::string>{"zatca_compliance_preserve_legacy_draft", "zatca_compliance_fixture",
                                      "zatca_sdk_prepare", "zatca_compliance"}));
  EXPECT_EQ(last_audit("zatca_compliance_preserve_legacy_draft")->at("detail"),
            "تم حفظ المسودة المحلية غير الموقعة INV-TV-000001-000500 كسجل تاريخي دون إرسالها، ثم تحرير مسار "
            "Compliance");
}

TEST_F(ComplianceStep, PendingFixturesAreResumedForTheirPairOrPreservedFromAnOlderRequest) {
  ready();
  // A fixture of an older request: preserved like a commercial draft.
  const std::int64_t old =
      pending({{"source_kind", "zatca_compliance_fixture"}, {"compliance_request_id", "older"}});
  auto r = step();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(reply_json(r)["legacyDraft"]["action"], "preserved_legacy");
  EXPECT_EQ(invoice(old).at("status"), "sandbox_legacy_draft_preserved");

  // A pending fixture of another pair is reported and left alone; the first missing pair gets its own.
  const std::int64_t other = fixture("simplified", "invoice");
  r = step();
  ASSERT_EQ(r.status, 200) << r.body;
  Json reply = reply_json(r);
  // The pending fixture is reported under legacyDraft, while step below names another document. A
  // reader of the reply must not take the one for the other.
  EXPECT_EQ(json::spaced(reply["legacyDraft"]),
            json::spaced(Json{{"action", "resume_fixture"},
                              {"invoiceId", other},
                              {"invoiceNumber", invoice(other).at("invoice_number")},
                              {"mode", "simplified"},
                              {"kind", "invoice"}}));
  EXPECT_EQ(reply["step"]["kind"], "credit");
  EXPECT_EQ(reply["resumed"], false);
  EXPECT_EQ(invoice(other).at("status"), "draft_unsigned");

  // A pending fixture of the first missing pair is taken before a newer resumable one of that pair.
  set_status(other, "compliance_failed");
  // With the other fixture now marked as failed, these two are the unsigned drafts left. Both are
  // of the pair that is due, and the one with the lower id must be taken.
  const std::int64_t first = fixture("standard", "debit");
  fixture("standard", "debit");
  r = step();
  ASSERT_EQ(r.status, 200) << r.body;
  reply = reply_json(r);
  EXPECT_EQ(reply["legacyDraft"]["invoiceId"], first);
  EXPECT_EQ(reply["step"]["invoiceId"], first);
  EXPECT_EQ(reply["resumed"], true);
  EXPECT_EQ(invoice(first).at("status"), "compliance_pass");
}

TEST_F(ComplianceStep, AFailedSigningIsMarkedCommittedAndResumedByTheNextCall) {
  ready();
  sdk_knobs({{"exit", 1}, {"filler", 400}});
  const std::int64_t audits = audit_count();
  auto r = step();
  ASSERT_EQ(r.status, 400) << r.body;
  const std::string message = error(r);
  ASSERT_TRUE(message.starts_with(kPrepareFailed + "فشل توليد Hash للفاتورة القياسية عبر SDK: ")) << message;
  // The stored error lacks the route's prefix, so it is cut off here before the comparisons.
  const std::string msg = message.substr(kPrepareFailed.size());
  const store::Row fx = fixtures().back();
  // The reply was 400, yet the document, its status and both audit rows are there: the failure is
  // committed and not rolled back, which is what lets the next call resume it.
  EXPECT_EQ(fx.at("status"), "compliance_prepare_failed");
  EXPECT_EQ(fx.at("invoice_hash"), "");
  EXPECT_EQ(fx.at("zatca_response"),
            json::spaced(Json{{"stage", "sdk_prepare"}, {"error", msg}, {"build", server::BUILD_ID}}));
  EXPECT_EQ(actions_after(audits),
            (std::vector<std::string>{"zatca_compliance_fixture", "zatca_compliance_prepare_failed"}));
  // The audit detail keeps the first 300 characters of the error, while the invoice row above
  // holds the full text.
  EXPECT_EQ(last_audit("zatca_compliance_prepare_failed")->at("detail"),
            "فشل تجهيز مستند Compliance رقم " + std::to_string(fx.at("id").get<std::int64_t>()) + ": " +
                text::cut(msg, 300));
  // The number was taken when the document was created, so the next one is 2. The link stays at
  // the initial value, because no hash was produced to move it on.
  EXPECT_EQ(chain()->at("next_icv"), 2);
  EXPECT_EQ(chain()->at("previous_invoice_hash"), store::ZATCA_INITIAL_PIH);
  EXPECT_TRUE(sent_to("/compliance/invoices").empty());

  sdk_knobs(Json::object());
  const std::int64_t before = audit_count();
  r = step();
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = reply_json(r);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["resumed"], true);
  EXPECT_EQ(reply["step"]["invoiceId"], fx.at("id"));
  // There is no rebuild row here: without a hash the draft was not prepared, so the same document
  // is signed as it is.
  EXPECT_EQ(actions_after(before), (std::vector<std::string>{"zatca_sdk_prepare", "zatca_compliance"}));
  EXPECT_EQ(chain()->at("next_icv"), 2);
}

TEST_F(ComplianceStep, AFailedCheckKeepsTheSigningAndTheNextCallOnlyChecks) {
  ready();
  // The credential is already stored by ready(), so losing the authority now affects the check and
  // not what comes before it.
  fake_.reset();  // nobody answers
  const std::int64_t audits = audit_count();
  auto r = step();
  ASSERT_EQ(r.status, 400) << r.body;
  EXPECT_TRUE(error(r).starts_with(kSubmitFailed + "تعذر الاتصال ببيئة ZATCA Sandbox: ")) << error(r);
  const store::Row fx = fixtures().back();
  EXPECT_EQ(fx.at("status"), "compliance_submit_failed");
  // Signing is committed before the check is tried. The hash is kept and the chain already points
  // at it, so signing again would not be harmless to the order of the chain.
  EXPECT_FALSE(fx.at("invoice_hash").get<std::string>().empty());
  EXPECT_EQ(chain()->at("previous_invoice_hash"), fx.at("invoice_hash"));
  EXPECT_EQ(json::parse(fx.at("zatca_response").get<std::string>())["stage"], "compliance_api");
  EXPECT_EQ(actions_after(audits), (std::vector<std::string>{"zatca_compliance_fixture", "zatca_sdk_prepare",
                                                             "zatca_compliance_submit_failed"}));

  Json scenario;
  // A 202 answer with another status text must count as a pass as well.
  scenario["/compliance/invoices"] = Json::array({{{"status", 202}, {"json", {{"status", "accepted"}}}}});
  restart_authority(scenario);
  // The run count is taken after the failed call, so an equal count later proves that the resumed
  // step went straight to the check.
  const std::size_t runs = sdk_runs();
  r = step();
  ASSERT_EQ(r.status, 200) << r.body;
  const Json reply = reply_json(r);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["resumed"], true);
  // The status is the one found in the table, since nothing was prepared in this call. The QR flag
  // is true here for a standard document, unlike the false that a fresh preparation reports.
  EXPECT_EQ(json::spaced(reply["prepared"]),
            "{\"mode\": \"standard\", \"status\": \"compliance_submit_failed\", \"invoiceHashReady\": true, "
            "\"qrReady\": true}");
  EXPECT_EQ(sdk_runs(), runs);
  EXPECT_EQ(invoice(fx.at("id")).at("status"), "compliance_pass");
}

TEST_F(ComplianceStep, APreparationFailedFixtureWithAHashIsRebuiltAndSigned) {
  Json scenario;
  // An empty object is enough for a rejection; it leaves a signed document behind with its hash.
  scenario["/compliance/invoices"] = Json::array({{{"status", 400}, {"json", Json::object()}}});
  ready(scenario);
  ASSERT_EQ(step().status, 200);
  const store::Row fx = fixtures().back();
  ASSERT_FALSE(fx.at("invoice_hash").get<std::string>().empty());
  // The status now says that preparation failed although a hash is present. The hash decides: the
  // document is rebuilt before signing, whereas the failed one without a hash in the earlier test
  // was signed directly.
  set_status(fx.at("id"), "compliance_prepare_failed");
  const std::int64_t audits = audit_count();
  const auto r = step();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(reply_json(r)["ok"], true);
  EXPECT_EQ(reply_json(r)["resumed"], true);
  EXPECT_EQ(actions_after(audits), (std::vector<std::string>{"zatca_compliance_fixture_rebuild",
                                                             "zatca_sdk_prepare", "zatca_compliance"}));
  // The same UUID shows that the rebuild worked on the existing document.
  EXPECT_EQ(fixtures().back().at("uuid"), fx.at("uuid"));
}

TEST_F(ComplianceStep, NothingToDoOrAlreadyCompleteWritesNothing) {
  ready();
  EXPECT_EQ(post_route(kRoute, false).status, 401);
  // With this map no pair is due, so there is neither a step to run nor a completed set to report,
  // and the route refuses.
  set_columns({{"functionality_map", "0000"}});
  // This draft would be preserved if a step went ahead. It is still unsigned at the end, so both
  // early answers come before the drafts are touched.
  const std::int64_t draft = pending({});
  const std::int64_t audits = audit_count();
  auto r = step();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r), "لا توجد خطوة Compliance قابلة للتنفيذ");

  // With this map the three standard documents are enough for completion, so no simplified ones
  // are planted.
  set_columns({{"functionality_map", "1000"}});
  store::Connection c = store::conn();
  // The passed rows are planted directly, without SDK or authority. The first letter's character
  // code keeps the numbers apart: invoice gets 600 + 105 = 705, credit 699 and debit 700. The
  // mode, kind, status and request ID are what let them count as passed.
  for (const char* kind : {"invoice", "credit", "debit"}) {
    c.execute(
        "INSERT INTO "
        "zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,issue_at,created_at,status,"
        "report_mode,document_kind,compliance_request_id) "
        "VALUES(?,?,?,?,'tax','','','compliance_pass','standard',?,?)",
        Json::array(
            {kTenant, 600 + kind[0], std::string("P-") + kind, std::string("u-") + kind, kind, rid_}));
  }
  // The rows must be committed before the step, which reads them through the server's own
  // connection.
  c.commit();
  r = step();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(reply_json(r)["complete"], true);
  EXPECT_EQ(reply_json(r)["message"], "اكتملت جميع فحوص Compliance المطلوبة");
  EXPECT_EQ(invoice(draft).at("status"), "draft_unsigned");
  EXPECT_EQ(audit_count(), audits);
  EXPECT_TRUE(sent_to("/compliance/invoices").empty());
}

TEST_F(ComplianceStep, ARefusedCreationKeepsTheEarlierPreservationOnly) {
  ready();
  std::string name;
  // The letter takes two bytes in UTF-8, so 128 of them make 256 bytes, one more than the 255 that
  // a single TLV length byte can express. With 127 letters the name would be 254 bytes and fit.
  for (int i = 0; i < 128; ++i) name += "ب";
  set_company(Json{{"name", name}, {"vatRegistered", true}, {"vatNumber", "300000000000003"}});
  const std::int64_t draft = pending({});
  const auto r = step();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r), "أحد حقول QR يتجاوز طول TLV المسموح");
  // The preservation is committed apart from the creation, so it stays when the creation fails.
  EXPECT_EQ(invoice(draft).at("status"), "sandbox_legacy_draft_preserved");
  // The failed creation leaves no trace: no chain row, so no number is lost, and neither a fixture
  // nor its audit row.
  EXPECT_FALSE(chain());
  EXPECT_TRUE(fixtures().empty());
  EXPECT_FALSE(last_audit("zatca_compliance_fixture"));
  EXPECT_TRUE(last_audit("zatca_compliance_preserve_legacy_draft"));
}

}  // namespace
}  // namespace tavek::http
