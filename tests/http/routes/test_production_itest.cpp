// The test-production step through its route over real sockets, with the stand-in SDK signing and
// the authority stand-in clearing and reporting over HTTPS: one document per call, committed
// outcomes and failures that the next call takes up.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "server/einvoice/credentials/certificates.h"
#include "server/einvoice/documents/qr.h"
#include "server/einvoice/onboarding/test_production.h"
#include "server/release.h"
#include "server/store/open_connection.h"
#include "server/store/schema.h"
#include "server/store/unit_of_work.h"
#include "tests/http/test_production_world.h"

namespace tavek::http {
namespace {

using testing::TestProductionWorld;

constexpr const char* kRoute = "/api/client/zatca/test-production-next";
constexpr const char* kClearance = "/invoices/clearance/single";
constexpr const char* kReporting = "/invoices/reporting/single";
constexpr const char* kVat = "300000000000003";
const std::string kPrepareFailed = "فشل تجهيز مستند Test Production: ";
const std::string kSubmitFailed = "فشل إرسال Test Production إلى Developer Sandbox: ";

class TestProductionStep : public TestProductionWorld {
 protected:
  void begin(Json scenario = Json::object()) {
    start(std::move(scenario));
    install_sdk();
    rid_ = obtain_production();
    runs_before_ = sdk_runs();
  }
  std::vector<store::Row> fixtures() {
    return store::conn().query("SELECT * FROM zatca_invoices WHERE source_kind=? ORDER BY id",
                               Json::array({einvoice::kTestProductionFixtureSource}));
  }
  Json progress() {
    store::Connection c = store::conn();
    return einvoice::zatca_test_production_progress(c, kTenant);
  }
  std::size_t audit_count() { return audit_rows().size(); }
  // The hash the next document cites; "" before the chain exists.
  std::string chain_hash() {
    const auto row = store::conn().query_one(
        "SELECT previous_invoice_hash FROM zatca_invoice_chain WHERE tenant_id=?", Json::array({kTenant}));
    return row ? std::string(row->at("previous_invoice_hash")) : std::string();
  }
  // SDK runs of this test's steps (the toolchain lookups run it too).
  std::size_t step_runs() const { return sdk_runs() - runs_before_; }
  std::string last_sdk_line() const {
    std::string log = files::read(sdk_log()).value_or("");
    if (!log.empty() && log.back() == '\n') log.pop_back();
    return log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
  }
  std::string rid_;
  std::size_t runs_before_ = 0;
};

TEST_F(TestProductionStep, ClearsThenReportsThenIsComplete) {
  begin();
  auto r = post_route(kRoute);
  ASSERT_EQ(r.status, 200) << r.body;
  Json first = reply_json(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ok", "complete", "mode", "invoiceId", "invoiceNumber", "submitted",
                                      "progress", "resumed", "vatRebound", "certificateVat"}));
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["complete"], false);
  EXPECT_EQ(first["mode"], "standard");
  EXPECT_EQ(first["resumed"], false);
  EXPECT_EQ(first["vatRebound"], false);
  EXPECT_EQ(first["certificateVat"], kVat);
  EXPECT_EQ(first["submitted"]["status"], "sandbox_cleared");
  EXPECT_EQ(first["submitted"]["clearedXmlReceived"], true);
  EXPECT_EQ(first["progress"]["nextMode"], "simplified");
  const store::Row standard = invoice(first["invoiceId"]);
  EXPECT_EQ(first["invoiceNumber"], standard["invoice_number"]);
  EXPECT_EQ(std::string(standard["invoice_number"]).rfind("TPT-CLR-TV-000001-", 0), 0u);
  EXPECT_EQ(standard["status"], "sandbox_cleared");
  EXPECT_EQ(standard["qr_base64"], einvoice::zatca_extract_qr_from_xml(std::string(standard["xml_signed"])));
  EXPECT_EQ(chain_hash(), standard["invoice_hash"]);
  // Signed under the test-production certificate, not the compliance one.
  const std::string production_pem =
      einvoice::zatca_certificate_pem_from_token(opened(profile(), "production_token"));
  std::string body;
  for (std::size_t at = 0; at < production_pem.size();) {
    const std::size_t end = production_pem.find('\n', at);
    const std::string line = production_pem.substr(at, end - at);
    if (line.rfind("-----", 0) != 0) body += line;
    at = end + 1;
  }
  EXPECT_EQ(json::parse(last_sdk_line())["certificate"], body);
  ASSERT_EQ(step_runs(), 1u);

  r = post_route(kRoute);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json second = reply_json(r);
  EXPECT_EQ(second["ok"], true);
  EXPECT_EQ(second["complete"], true);
  EXPECT_EQ(second["mode"], "simplified");
  EXPECT_EQ(second["submitted"]["status"], "sandbox_reported");
  EXPECT_EQ(std::string(second["invoiceNumber"]).rfind("TPT-RPT-TV-000001-", 0), 0u);
  EXPECT_EQ(invoice(second["invoiceId"])["status"], "sandbox_reported");

  const std::size_t audits = audit_count();
  const std::size_t sent = fake_->requests().size();
  const std::size_t runs = sdk_runs();
  r = post_route(kRoute);
  ASSERT_EQ(r.status, 200);
  const Json third = reply_json(r);
  EXPECT_EQ(
      json::spaced(third),
      json::spaced(Json{
          {"ok", true}, {"complete", true}, {"progress", second["progress"]}, {"alreadyComplete", true}}));
  EXPECT_EQ(audit_count(), audits);
  EXPECT_EQ(fake_->requests().size(), sent);
  EXPECT_EQ(sdk_runs(), runs);
  EXPECT_EQ(fixtures().size(), 2u);

  const std::set<std::string> sandbox = {"/compliance", "/production/csids", kClearance, kReporting};
  for (const Json& req : fake_->requests()) EXPECT_TRUE(sandbox.count(req["path"])) << req["path"];
  EXPECT_EQ(sent_to(kClearance).size(), 1u);
  EXPECT_EQ(sent_to(kReporting).size(), 1u);
}

TEST_F(TestProductionStep, NeedsTheCredentialThenCompleteCompliance) {
  start();
  install_sdk();
  EXPECT_EQ(post_route(kRoute, false).status, 401);
  auto r = post_route(kRoute);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r), "احصل على Test Production CSID أولًا") << "the credential is tested first";
  rid_ = obtain_production();
  runs_before_ = sdk_runs();
  {
    store::Connection c = store::conn();
    c.execute(
        "UPDATE zatca_invoices SET status='compliance_failed' WHERE status='compliance_pass' AND "
        "document_kind='debit'");
    c.commit();
  }
  r = post_route(kRoute);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r), "أكمل Compliance 6/6 قبل اختبار Test Production");
  EXPECT_TRUE(fixtures().empty());
  EXPECT_TRUE(sent_to(kClearance).empty());
  EXPECT_EQ(step_runs(), 0u);
}

TEST_F(TestProductionStep, AClearanceWithoutClearedInvoiceIsSentAgainUnsigned) {
  begin(Json{{kClearance, {{{"status", 200}, {"json", {{"clearanceStatus", "CLEARED"}}}}}}});
  auto r = post_route(kRoute);
  ASSERT_EQ(r.status, 200) << r.body;
  Json out = reply_json(r);
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["submitted"]["status"], "sandbox_clearance_incomplete");
  EXPECT_EQ(invoice(out["invoiceId"])["status"], "sandbox_clearance_incomplete");
  const std::size_t runs = sdk_runs();

  r = post_route(kRoute);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json again = reply_json(r);
  EXPECT_EQ(again["ok"], true);
  EXPECT_EQ(again["invoiceId"], out["invoiceId"]);
  EXPECT_EQ(again["resumed"], true);
  EXPECT_EQ(sdk_runs(), runs);
  EXPECT_EQ(sent_to(kClearance).size(), 2u);
  EXPECT_EQ(sent_to(kClearance)[0]["body"], sent_to(kClearance)[1]["body"]);
}

TEST_F(TestProductionStep, ARejectedReportIsResentThenRebuiltForAnotherVat) {
  const Json rejected = {{"status", 400}, {"json", {{"reportingStatus", "NOT_REPORTED"}}}};
  begin(Json{{kReporting, {rejected, rejected}}});
  ASSERT_EQ(post_route(kRoute).status, 200);
  Json out = reply_json(post_route(kRoute));
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["mode"], "simplified");
  const std::int64_t id = out["invoiceId"];
  const store::Row signed_once = invoice(id);
  EXPECT_EQ(signed_once["status"], "sandbox_rejected");
  std::size_t runs = sdk_runs();

  out = reply_json(post_route(kRoute));
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["resumed"], true);
  EXPECT_EQ(out["vatRebound"], false);
  EXPECT_EQ(sdk_runs(), runs);
  EXPECT_EQ(invoice(id)["xml_signed"], signed_once["xml_signed"]);

  {
    std::string xml = signed_once["xml_draft"];
    const std::string tag = "<cbc:CompanyID>" + std::string(kVat);
    xml.replace(xml.find(tag), tag.size(), "<cbc:CompanyID>399999999900003");
    store::Connection c = store::conn();
    c.execute("UPDATE zatca_invoices SET xml_draft=? WHERE id=?", Json::array({xml, id}));
    c.commit();
  }
  out = reply_json(post_route(kRoute));
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["complete"], true);
  EXPECT_EQ(out["invoiceId"], id);
  EXPECT_EQ(out["vatRebound"], true);
  EXPECT_GT(sdk_runs(), runs);
  const store::Row rebuilt = invoice(id);
  EXPECT_EQ(rebuilt["status"], "sandbox_reported");
  for (const char* kept : {"icv", "invoice_number", "uuid", "previous_invoice_hash"})
    EXPECT_EQ(rebuilt[kept], signed_once[kept]) << kept;
  EXPECT_EQ(einvoice::zatca_test_production_xml_vat(rebuilt["xml_draft"]), kVat);
  EXPECT_EQ(audits("zatca_testprod_vat_rebind").back()["detail"],
            "إعادة ربط Test Production VAT من 399999999900003 إلى VAT الشهادة " + std::string(kVat) +
                " للمستند " + std::string(rebuilt["invoice_number"]));
}

TEST_F(TestProductionStep, ASigningFailureIsKeptAndTheNextCallSignsAgain) {
  begin();
  sdk_knobs(Json{{"exit", 1}});
  auto r = post_route(kRoute);
  ASSERT_EQ(r.status, 400) << r.body;
  const std::string message = error(r);
  ASSERT_EQ(message.rfind(kPrepareFailed, 0), 0u) << message;
  const std::string cause = message.substr(kPrepareFailed.size());
  const std::vector<store::Row> kept = fixtures();
  ASSERT_EQ(kept.size(), 1u);
  const std::int64_t id = kept[0]["id"];
  EXPECT_EQ(kept[0]["status"], "testprod_prepare_failed");
  EXPECT_EQ(kept[0]["invoice_hash"], "");
  EXPECT_EQ(kept[0]["zatca_response"],
            json::spaced(Json{
                {"stage", "test_production_sdk_prepare"}, {"error", cause}, {"build", server::BUILD_ID}}));
  EXPECT_EQ(audits("zatca_testprod_prepare_failed").back()["detail"],
            "فشل تجهيز Test Production رقم " + std::to_string(id) + ": " + text::cut(cause, 300));
  EXPECT_EQ(chain_hash(), store::ZATCA_INITIAL_PIH) << "the failed signing moved nothing";
  EXPECT_TRUE(sent_to(kClearance).empty());

  sdk_knobs(Json::object());
  r = post_route(kRoute);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json out = reply_json(r);
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["invoiceId"], id);
  EXPECT_EQ(out["resumed"], true);
  const store::Row cleared = invoice(id);
  EXPECT_EQ(cleared["status"], "sandbox_cleared");
  EXPECT_EQ(cleared["xml_draft"], kept[0]["xml_draft"]);
  EXPECT_EQ(chain_hash(), cleared["invoice_hash"]);
}

TEST_F(TestProductionStep, ASubmissionFailureIsKeptAndTheNextCallOnlySubmits) {
  begin(Json{{kClearance, {{{"status", 200}, {"cut", true}}}}});
  auto r = post_route(kRoute);
  ASSERT_EQ(r.status, 400) << r.body;
  const std::string message = error(r);
  ASSERT_EQ(message.rfind(kSubmitFailed + "تعذر الاتصال ببيئة ZATCA Sandbox: ", 0), 0u) << message;
  const std::vector<store::Row> kept = fixtures();
  ASSERT_EQ(kept.size(), 1u);
  const std::int64_t id = kept[0]["id"];
  EXPECT_EQ(kept[0]["status"], "testprod_submit_failed");
  EXPECT_FALSE(std::string(kept[0]["invoice_hash"]).empty());
  EXPECT_EQ(chain_hash(), kept[0]["invoice_hash"]);
  EXPECT_EQ(json::parse(std::string(kept[0]["zatca_response"]))["stage"], "test_production_api");
  EXPECT_EQ(audits("zatca_testprod_submit_failed").size(), 1u);
  const std::size_t runs = sdk_runs();

  r = post_route(kRoute);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json out = reply_json(r);
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["invoiceId"], id);
  EXPECT_EQ(sdk_runs(), runs);
  EXPECT_EQ(invoice(id)["invoice_hash"], kept[0]["invoice_hash"]);
}

TEST_F(TestProductionStep, APendingDraftBlocksAndANewCredentialStartsAfresh) {
  begin();
  {
    store::Connection c = store::conn();
    c.execute(
        "INSERT INTO "
        "zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,source_kind,issue_at,created_at,"
        "status) VALUES(?,500,'INV-500','d-500','simplified','manual','','','draft_unsigned')",
        Json::array({kTenant}));
    c.commit();
  }
  auto r = post_route(kRoute);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      error(r),
      "يوجد مستند غير موقع سابق (INV-500). وقّعه أو أكمل فحصه قبل إنشاء المستند التالي حتى يبقى PIH صحيحًا.");
  EXPECT_TRUE(fixtures().empty());
  EXPECT_EQ(step_runs(), 0u);
  {
    store::Connection c = store::conn();
    c.execute("DELETE FROM zatca_invoices WHERE invoice_number='INV-500'");
    c.commit();
  }

  ASSERT_EQ(post_route(kRoute).status, 200);
  const std::vector<store::Row> old = fixtures();
  const std::string old_scope = progress()["scope"];
  store::locked_section(
      [](store::LockedConnection& c) { einvoice::zatca_request_production_csid(c, kTenant); });
  const Json fresh = progress();
  EXPECT_NE(fresh["scope"], old_scope);
  EXPECT_EQ(fresh["passed"], 0);
  r = post_route(kRoute);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json out = reply_json(r);
  EXPECT_EQ(out["mode"], "standard");
  EXPECT_EQ(out["resumed"], false);
  const std::vector<store::Row> now = fixtures();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0], old[0]);
  EXPECT_EQ(now[1]["source_id"], fresh["scope"]);
}

}  // namespace
}  // namespace tavek::http
