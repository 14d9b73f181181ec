// Sandbox submission under the test-production credential against the authority stand-in over
// HTTPS: which service and XML each mode sends, how every answer is recorded, and the refusals that
// leave the document as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/json_text.h"
#include "server/einvoice/chain/invoice_chain.h"
#include "server/einvoice/documents/qr.h"
#include "server/einvoice/documents/signing.h"
#include "server/einvoice/documents/ubl_invoice.h"
#include "server/einvoice/onboarding/sandbox_submission.h"
#include "server/store/open_connection.h"
#include "server/store/unit_of_work.h"
#include "tests/einvoice/documents/ubl_documents.h"
#include "tests/http/test_production_world.h"
#include "tests/support/refusal.h"

namespace tavek::http {
namespace {

using testing::TestProductionWorld;

constexpr const char* kClearance = "/invoices/clearance/single";
constexpr const char* kReporting = "/invoices/reporting/single";

std::string b64(const std::string& s) { return encoding::base64_encode(s); }

// The helpers write through the same database the submission reads, and docs_ numbers the
// hand-made documents within one test.
class Submission : public TestProductionWorld {
 protected:
  // A prepared document of the tenant: its hash, the built XML as draft, the same XML with a mark
  // as its signed form, and an older QR (committed); its id.
  std::int64_t prepared(const std::string& report_mode, std::int64_t tenant = kTenant,
                        const std::string& hash = "aGFzaA==") {
    // One counter serves all tenants, so numbers and uuids stay distinct even when a test plants a
    // document for a second tenant.
    ++docs_;
    einvoice::UblInvoiceInput in = report_mode == "standard" ? einvoice::testing::standard_credit_note()
                                                             : einvoice::testing::simplified_invoice();
    in.icv = docs_;
    in.invoice_number = "DOC-" + std::to_string(docs_);
    // Adding to 100000000000 keeps the last uuid group at twelve digits: document 1 ends in
    // 100000000001.
    in.invoice_uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + docs_);
    const std::string xml = einvoice::zatca_build_unsigned_xml(in).xml;
    store::Connection c = store::conn();
    // The status follows the mode: a standard document is only hashed at this point, a simplified
    // one is signed. The signed XML differs from the draft by its trailing mark, so a change to
    // either column is visible.
    c.execute(
        "INSERT INTO "
        "zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,issue_at,created_at,status,"
        "report_mode,invoice_hash,xml_draft,xml_signed,qr_base64) "
        "VALUES(?,?,?,?,'tax','','',?,?,?,?,?,'old-qr')",
        Json::array({tenant, docs_, in.invoice_number, in.invoice_uuid,
                     report_mode == "standard" ? "hashed_sandbox" : "signed_sandbox", report_mode, hash, xml,
                     xml + "<!-- signed -->"}));
    const std::int64_t id = c.last_insert_rowid();
    // Submission opens its own locked section, so the row has to be committed first.
    c.commit();
    return id;
  }
  // An unsigned document on the tenant's chain, hashed (standard) or signed (any other mode) through
  // the stand-in SDK under the test-production credential, then given report_mode as stored
  // (committed); its id.
  std::int64_t signed_through_sdk(const std::string& report_mode) {
    einvoice::UblInvoiceInput in = report_mode == "standard" ? einvoice::testing::standard_credit_note()
                                                             : einvoice::testing::simplified_invoice();
    // Reading the slot, inserting the row, advancing the chain and signing share one locked
    // section, so no other writer can take the same counter in between.
    return store::locked_section([&](store::LockedConnection& c) {
      // The counter and previous hash must be set before the XML is built, because the document
      // carries both.
      const einvoice::InvoiceChainState slot = einvoice::zatca_chain_slot(c, kTenant);
      in.icv = slot.next_icv;
      in.previous_hash = slot.previous_invoice_hash;
      in.invoice_number = "SIG-" + std::to_string(slot.next_icv);
      in.invoice_uuid = "00000000-0000-4000-9000-" + std::to_string(100000000000 + slot.next_icv);
      const einvoice::UnsignedUblInvoice built = einvoice::zatca_build_unsigned_xml(in);
      // Stores a normalised mode, so that signing sees either standard or simplified even when the
      // test wants an odd value in the end.
      c.execute(
          "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,issue_at,created_at,"
          "previous_invoice_hash,xml_draft,report_mode,qr_base64) VALUES(?,?,?,?,'tax',?,'',?,?,?,?)",
          Json::array({kTenant, in.icv, in.invoice_number, in.invoice_uuid, in.issue_at, in.previous_hash,
                       built.xml, report_mode == "standard" ? "standard" : "simplified", built.qrBase64}));
      const std::int64_t id = c.last_insert_rowid();
      // Moves the chain past this counter, so the next document made in the same test gets a new
      // one.
      einvoice::zatca_advance_chain(c, kTenant, in.icv);
      einvoice::zatca_sdk_sign(c, kTenant, id, "production");
      // Written only after signing, so values such as "" or "Standard" affect the submission alone
      // and not how the document was signed.
      c.execute("UPDATE zatca_invoices SET report_mode=? WHERE id=?", Json::array({report_mode, id}));
      return id;
    });
  }
  Json submit(std::int64_t id) {
    return store::locked_section(
        [&](store::LockedConnection& c) { return einvoice::zatca_submit_sandbox(c, kTenant, id); });
  }
  // Gives the text of the error that submit throws, so a test can compare the refusal directly.
  std::string refusal(std::int64_t id) {
    return tavek::testing::refusal_message([&] { submit(id); });
  }
  // Rebuilds the expected header from the profile as stored now, with both halves opened first.
  // The protected column values would not match what is sent.
  std::string basic() {
    const store::Row p = profile();
    return "Basic " + b64(opened(p, "production_token") + ":" + opened(p, "production_secret"));
  }
  std::int64_t docs_ = 0;
};

TEST_F(Submission, EachModeGoesToItsServiceWithItsXml) {
  start();
  install_sdk();
  // Must come before the loop: signing uses the production credential as well as the SDK.
  obtain_production();
  struct Case {
    const char* mode;
    const char* path;
    const char* clearance_status;
    bool draft;
    // Only the exact lower-case "standard" goes to clearance with the draft. An empty mode and
    // "Standard" with a capital are treated as simplified, so they go to reporting with the signed
    // XML.
    const char* status;
  } cases[] = {
      {"standard", kClearance, "1", true, "sandbox_cleared"},
      {"simplified", kReporting, "0", false, "sandbox_reported"},
      {"", kReporting, "0", false, "sandbox_reported"},
      {"Standard", kReporting, "0", false, "sandbox_reported"},
  };
  for (const auto& c : cases) {
    const std::int64_t id = signed_through_sdk(c.mode);
    const store::Row before = invoice(id);
    // Counted after signing, so the check below measures submission alone: exactly one request for
    // each call.
    const std::size_t sent = fake_->requests().size();
    const Json r = submit(id);
    EXPECT_EQ(r["status"], c.status) << c.mode;
    EXPECT_EQ(r["endpoint"], c.path);
    const std::vector<Json> requests = fake_->requests();
    ASSERT_EQ(requests.size(), sent + 1) << c.mode;
    const Json& req = requests.back();
    EXPECT_EQ(req["path"], c.path);
    using tavek::testing::FakeAuthority;
    // Comparing with a one-element list also fails if the header is sent twice.
    EXPECT_EQ(FakeAuthority::header_values(req, "Clearance-Status"),
              std::vector<std::string>{c.clearance_status});
    EXPECT_EQ(FakeAuthority::header_values(req, "Accept-Version"), std::vector<std::string>{"V2"});
    EXPECT_EQ(FakeAuthority::header_values(req, "Accept-Language"), std::vector<std::string>{"en"});
    EXPECT_EQ(FakeAuthority::header_values(req, "Authorization"), std::vector<std::string>{basic()});
    const Json body = json::parse(std::string(req["body"]));
    // The hash and uuid must be those stored on the document before submission, not values worked
    // out again.
    EXPECT_EQ(body["invoiceHash"], before["invoice_hash"]);
    EXPECT_EQ(body["uuid"], before["uuid"]);
    // The invoice travels as Base64. Decoding it shows which of the two stored XML texts was
    // chosen.
    EXPECT_EQ(encoding::base64_decode(std::string(body["invoice"])),
              std::string(before[c.draft ? "xml_draft" : "xml_signed"]))
        << c.mode;
  }
}

TEST_F(Submission, EveryAnswerIsRecordedOnTheDocument) {
  // A minimal invoice with a QR reference. Its embedded value is what qr_base64 must hold after
  // clearance, copied as Base64 text without decoding.
  const std::string cleared_xml =
      "<Invoice xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\" "
      "xmlns:cac=\"urn:oasis:names:specification:ubl:schema:xsd:"
      "CommonAggregateComponents-2\"><cac:AdditionalDocumentReference>"
      "<cbc:ID>QR</cbc:ID><cac:Attachment><cbc:EmbeddedDocumentBinaryObject>bmV3LXFy"
      "</cbc:EmbeddedDocumentBinaryObject></cac:Attachment>"
      "</cac:AdditionalDocumentReference></Invoice>";
  struct Case {
    const char* name;
    const char* mode;
    Json answer;  // the scripted answer
    bool ok;
    const char* status;
    std::string xml_signed;  // "" keeps the document's own
    const char* qr;
    // Each row pairs a scripted answer with its effect. Reporting succeeds on 200 and 202 but not
    // on 201, and an empty body is recorded as {}. Clearance also needs usable XML: "QUJDR" has
    // five characters and so is not whole Base64, the byte ff cannot occur in UTF-8, and an
    // unclosed element does not parse, so these end as incomplete. An empty clearedInvoice falls
    // back to cleared_invoice. XML without a QR is accepted and the old QR stays. A 400 is a
    // rejection even when it carries a cleared invoice.
    std::string body;  // the stored answer's body
  } cases[] = {
      {"reporting 200 with an empty body",
       "simplified",
       {{"status", 200}, {"raw", ""}},
       true,
       "sandbox_reported",
       "",
       "old-qr",
       "{}"},
      {"reporting 202",
       "simplified",
       {{"status", 202}, {"json", {{"reportingStatus", "REPORTED"}}}},
       true,
       "sandbox_reported",
       "",
       "old-qr",
       "{\"reportingStatus\": \"REPORTED\"}"},
      {"reporting 201",
       "simplified",
       {{"status", 201}, {"json", Json::object()}},
       false,
       "sandbox_rejected",
       "",
       "old-qr",
       "{}"},
      {"reporting 400",
       "simplified",
       {{"status", 400}, {"json", {{"message", "رفض"}}}},
       false,
       "sandbox_rejected",
       "",
       "old-qr",
       "{\"message\": \"رفض\"}"},
      {"reporting 500 without JSON",
       "simplified",
       {{"status", 500}, {"raw", "oops"}},
       false,
       "sandbox_rejected",
       "",
       "old-qr",
       "{\"raw\": \"oops\"}"},
      {"clearance with clearedInvoice",
       "standard",
       {{"status", 200}, {"json", {{"clearedInvoice", b64(cleared_xml)}}}},
       true,
       "sandbox_cleared",
       cleared_xml,
       "bmV3LXFy",
       "{\"clearedInvoice\": \"" + b64(cleared_xml) + "\"}"},
      {"clearance with cleared_invoice only",
       "standard",
       {{"status", 200}, {"json", {{"clearedInvoice", ""}, {"cleared_invoice", b64(cleared_xml)}}}},
       true,
       "sandbox_cleared",
       cleared_xml,
       "bmV3LXFy",
       "{\"clearedInvoice\": \"\", \"cleared_invoice\": \"" + b64(cleared_xml) + "\"}"},
      {"clearance with text that is not Base64",
       "standard",
       {{"status", 200}, {"json", {{"clearedInvoice", "QUJDR"}}}},
       false,
       "sandbox_clearance_incomplete",
       "",
       "old-qr",
       "{\"clearedInvoice\": \"QUJDR\"}"},
      {"clearance with bytes that are not UTF-8",
       "standard",
       {{"status", 200}, {"json", {{"clearedInvoice", b64("<Invoice>\xff</Invoice>")}}}},
       false,
       "sandbox_clearance_incomplete",
       "",
       "old-qr",
       "{\"clearedInvoice\": \"" + b64("<Invoice>\xff</Invoice>") + "\"}"},
      {"clearance with text that is not XML",
       "standard",
       {{"status", 200}, {"json", {{"clearedInvoice", b64("<Invoice>")}}}},
       false,
       "sandbox_clearance_incomplete",
       "",
       "old-qr",
       "{\"clearedInvoice\": \"" + b64("<Invoice>") + "\"}"},
      {"clearance with XML without QR",
       "standard",
       {{"status", 200}, {"json", {{"clearedInvoice", b64("<Invoice/>")}}}},
       true,
       "sandbox_cleared",
       "<Invoice/>",
       "old-qr",
       "{\"clearedInvoice\": \"" + b64("<Invoice/>") + "\"}"},
      {"clearance answered with a JSON array",
       "standard",
       {{"status", 200}, {"json", Json::array({"x"})}},
       false,
       "sandbox_clearance_incomplete",
       "",
       "old-qr",
       "[\"x\"]"},
      {"clearance 400 carrying clearedInvoice",
       "standard",
       {{"status", 400}, {"json", {{"clearedInvoice", b64(cleared_xml)}}}},
       false,
       "sandbox_rejected",
       "",
       "old-qr",
       "{\"clearedInvoice\": \"" + b64(cleared_xml) + "\"}"},
  };
  Json scenario = Json::object();
  // Answers are queued for each service in table order. The loop below submits in that same order,
  // so a new case needs no other bookkeeping, but reordering only one of the loops would mismatch
  // them.
  for (const auto& c : cases)
    scenario[std::string(c.mode) == "standard" ? kClearance : kReporting].push_back(c.answer);
  start(scenario);
  obtain_production();
  for (const auto& c : cases) {
    // A new document for each case, so no result carries over from the previous answer.
    const std::int64_t id = prepared(c.mode);
    const store::Row before = invoice(id);
    const Json r = submit(id);
    const std::string path = std::string(c.mode) == "standard" ? kClearance : kReporting;
    const int http = c.answer["status"];
    // Compared as text, which fixes the field order as well as the values. clearedXmlReceived is
    // true only in the rows that expect the signed XML to be replaced.
    EXPECT_EQ(json::spaced(r),
              "{\"ok\": " + std::string(c.ok ? "true" : "false") + ", \"http\": " + std::to_string(http) +
                  ", \"status\": \"" + c.status + "\", \"endpoint\": \"" + path + "\", \"response\": " +
                  c.body + ", \"clearedXmlReceived\": " + (c.xml_signed.empty() ? "false" : "true") + "}")
        << c.name;
    const store::Row after = invoice(id);
    // Rejected and incomplete answers are recorded too; a refusal by the authority is a result and
    // not an error thrown to the caller.
    EXPECT_EQ(after["status"], c.status) << c.name;
    // The authority's version replaces the signed XML only after an accepted clearance; otherwise
    // the document's own text must survive unchanged.
    EXPECT_EQ(after["xml_signed"], c.xml_signed.empty() ? before["xml_signed"] : Json(c.xml_signed))
        << c.name;
    EXPECT_EQ(after["qr_base64"], c.qr) << c.name;
    // The stored record wraps the answer with its HTTP status and service path, so a rejected
    // attempt can be examined later.
    EXPECT_EQ(after["zatca_response"], "{\"http\": " + std::to_string(http) + ", \"endpoint\": \"" + path +
                                           "\", \"body\": " + c.body + "}")
        << c.name;
    // Submission may change the signed XML and the QR, but the hash, the draft and the validation
    // result describe what was prepared and must stay.
    for (const char* kept : {"invoice_hash", "xml_draft", "validation_json"})
      EXPECT_EQ(after[kept], before[kept]);
    EXPECT_EQ(audits("zatca_submit").back()["detail"], "إرسال Sandbox " + path + " للمستند " +
                                                           std::string(before["invoice_number"]) +
                                                           " — HTTP " + std::to_string(http))
        << c.name;
  }
  // One audit row for each submission, the rejected and incomplete ones included.
  EXPECT_EQ(audits("zatca_submit").size(), std::size(cases));
}

TEST_F(Submission, RefusalsWriteAndSendNothing) {
  start();
  obtain_production();
  // The second tenant exists with a document of its own, so the first refusal below is about
  // ownership and not about a missing row.
  plant_tenant(2, "TV-000002", "code-2222");
  const std::int64_t foreign = prepared("simplified", 2);
  const std::int64_t unhashed = prepared("simplified", kTenant, "");
  const std::int64_t ready = prepared("standard");
  // Holds the protected values, so a column blanked below can be put back exactly as issued.
  const store::Row issued = profile();
  // Run after the local refusals and again after the lost connection. An audit row or a changed
  // status would mean that a submission which never got an answer was recorded as one.
  const auto unchanged = [&](const char* name) {
    EXPECT_EQ(invoice(unhashed)["status"], "signed_sandbox") << name;
    EXPECT_EQ(invoice(ready)["status"], "hashed_sandbox") << name;
    EXPECT_EQ(invoice(ready)["zatca_response"], "") << name;
    EXPECT_TRUE(audits("zatca_submit").empty()) << name;
  };

  // Another tenant's document gets the same text as one that does not exist, so its presence is
  // not revealed.
  EXPECT_EQ(refusal(foreign), "المستند الإلكتروني غير موجود");
  EXPECT_EQ(refusal(unhashed), "Invoice Hash غير جاهز؛ جهّز المستند عبر ZATCA SDK أولًا");
  // The same document that was refused for its empty hash now reports the credential, which shows
  // the order of the two tests.
  set_columns({{"production_secret", ""}});
  EXPECT_EQ(refusal(unhashed), "Production CSID التجريبي غير جاهز") << "the credential is tested first";
  // The secret returns and the token goes, so each half is shown to be required on its own.
  set_columns({{"production_secret", issued.at("production_secret")}, {"production_token", ""}});
  EXPECT_EQ(refusal(ready), "Production CSID التجريبي غير جاهز");
  unchanged("refusals");
  // Both services stayed untouched, so these refusals were decided before any request was made.
  EXPECT_TRUE(sent_to(kClearance).empty());
  EXPECT_TRUE(sent_to(kReporting).empty());

  // With the full credential back and a document that has its hash, the local checks pass and the
  // connection is the only thing left to fail.
  set_columns({{"production_token", issued.at("production_token")}});
  fake_.reset();
  const std::string lost = refusal(ready);
  // Only the beginning is compared, since the rest is the transport's own error text and can vary.
  EXPECT_EQ(lost.rfind("تعذر الاتصال ببيئة ZATCA Sandbox: ", 0), 0u) << lost;
  unchanged("an unreachable authority");
}

}  // namespace
}  // namespace tavek::http
