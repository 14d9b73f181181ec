// The compliance check of one prepared document against the authority stand-in over HTTPS, with
// documents signed by the stand-in SDK; and the stand-in's own judgement of what it is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/json_text.h"
#include "server/einvoice/documents/signing.h"
#include "server/einvoice/onboarding/authority_client.h"
#include "server/einvoice/onboarding/compliance_checks.h"
#include "server/einvoice/onboarding/compliance_fixtures.h"
#include "server/store/open_connection.h"
#include "server/store/unit_of_work.h"
#include "tests/http/onboarding_world.h"
#include "tests/support/refusal.h"

namespace tavek::http {
namespace {

using testing::OnboardingWorld;

// Sends prepared documents to a fake authority and checks the answer, the stored row, the audit
// entry and the request that went out. ready() must run first: it starts the fake, installs the
// SDK and obtains the credentials the check signs in with, keeping their request id in rid_.
// document() then commits a row, and check() works on it in a locked section of its own. refusal()
// runs the same check and returns the message of the error it throws.
class ComplianceCheck : public OnboardingWorld {
 protected:
  // With a scenario, calls to a path take its scripted answers in turn; without one, the fake
  // judges the document itself.
  void ready(Json scenario = Json::object()) {
    start(std::move(scenario));
    install_sdk();
    rid_ = obtain_compliance();
  }
  // A fixture of the pair, signed (or hashed) unless told otherwise; committed.
  std::int64_t document(const std::string& mode, bool sign = true) {
    return store::locked_section([&](store::LockedConnection& c) {
      const std::int64_t id = einvoice::zatca_create_compliance_fixture(c, kTenant, mode, "invoice");
      // Signing is what fills the invoice hash; a row left unsigned is refused by the check for
      // lacking it.
      if (sign) einvoice::zatca_sdk_sign(c, kTenant, id);
      return id;
    });
  }
  Json check(std::int64_t id, std::int64_t tenant = kTenant) {
    return store::locked_section(
        [&](store::LockedConnection& c) { return einvoice::zatca_compliance_check(c, tenant, id); });
  }
  std::string refusal(std::int64_t id, std::int64_t tenant = kTenant) {
    return tavek::testing::refusal_message([&] { check(id, tenant); });
  }
  store::Row invoice(std::int64_t id) {
    return *store::conn().query_one("SELECT * FROM zatca_invoices WHERE id=?", Json::array({id}));
  }
  // The expected header is rebuilt from the stored profile: token and secret are opened, joined by
  // a colon and encoded, as HTTP Basic requires.
  std::string basic() {
    const store::Row p = profile();
    return "Basic " +
           encoding::base64_encode(opened(p, "compliance_token") + ":" + opened(p, "compliance_secret"));
  }
  std::string rid_;
};

TEST_F(ComplianceCheck, StatusDecidesTheOutcomeAndTheAnswerIsStoredAsItCame) {
  // Served in this order, one per check, so the list of expected results must keep the same order.
  Json scenario;
  scenario["/compliance/invoices"] = Json::array({
      {{"status", 200}, {"json", {{"validationResults", {{"status", "PASS"}}}}}},
      {{"status", 202}, {"json", {{"validationResults", {{"status", "WARNING"}}}}}},
      {{"status", 201}, {"json", Json::object()}},
      {{"status", 400}, {"json", {{"message", "رفض"}}}},
      {{"status", 502}, {"raw", "<html>Bad Gateway</html>\n"}, {"contentType", "text/html"}},
  });
  ready(scenario);
  // One document goes through all five answers, so a row that has already passed or failed can be
  // checked again.
  const std::int64_t id = document("standard");
  // Kept to show that a check does not change the hash the document was signed with.
  const store::Row signed_row = invoice(id);
  struct Expected {
    int http;
    bool ok;
    const char* stored;
  };
  // 200 and 202 pass, while 201 fails although it is a success code in HTTP. A body that is not
  // JSON, such as the page sent with 502, is stored as text under raw.
  const Expected expected[] = {
      {200, true, "{\"http\": 200, \"body\": {\"validationResults\": {\"status\": \"PASS\"}}}"},
      {202, true, "{\"http\": 202, \"body\": {\"validationResults\": {\"status\": \"WARNING\"}}}"},
      {201, false, "{\"http\": 201, \"body\": {}}"},
      {400, false, "{\"http\": 400, \"body\": {\"message\": \"رفض\"}}"},
      {502, false, "{\"http\": 502, \"body\": {\"raw\": \"<html>Bad Gateway</html>\\n\"}}"},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.http);
    const Json r = check(id);
    const std::string status = e.ok ? "compliance_pass" : "compliance_failed";
    EXPECT_EQ(json::spaced(r), json::spaced(Json{{"ok", e.ok},
                                                 {"http", e.http},
                                                 {"status", status},
                                                 {"response", json::parse(e.stored)["body"]}}));
    const store::Row row = invoice(id);
    EXPECT_EQ(row.at("status"), status);
    EXPECT_EQ(row.at("zatca_response"), e.stored);
    EXPECT_EQ(row.at("compliance_request_id"), rid_);
    EXPECT_EQ(row.at("invoice_hash"), signed_row.at("invoice_hash"));
    // The highest id is the row this round's check wrote; the status code in its detail tells the
    // rounds apart.
    const auto audit = store::conn().query_one("SELECT * FROM audit ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(audit->at("action"), "zatca_compliance");
    EXPECT_EQ(audit->at("detail"), "فحص Sandbox للمستند " + row.at("invoice_number").get<std::string>() +
                                       " — HTTP " + std::to_string(e.http));
  }
}

TEST_F(ComplianceCheck, TheWireCarriesThePairAndTheDocumentTheModeSends) {
  ready();
  for (const char* mode : {"standard", "simplified"}) {
    SCOPED_TRACE(mode);
    const std::int64_t id = document(mode);
    const Json r = check(id);
    EXPECT_EQ(r["ok"], true) << json::spaced(r);
    EXPECT_EQ(r["response"]["validationResults"]["status"], "PASS");
    // The fake's log grows over both rounds, so the last entry belongs to this mode.
    const Json sent = sent_to("/compliance/invoices").back();
    // Comparing with a list of one value also shows that the header was sent exactly once.
    EXPECT_EQ(tavek::testing::FakeAuthority::header_values(sent, "Authorization"),
              std::vector<std::string>{basic()});
    const Json body = json::parse(sent["body"].get<std::string>());
    const store::Row row = invoice(id);
    // A standard document goes out as its draft XML and a simplified one as its signed XML.
    const std::string xml = row.at(std::string(mode) == "standard" ? "xml_draft" : "xml_signed");
    EXPECT_EQ(json::spaced(body), json::spaced(Json{{"invoiceHash", row.at("invoice_hash")},
                                                    {"uuid", row.at("uuid")},
                                                    {"invoice", encoding::base64_encode(xml)}}));
  }
}

TEST_F(ComplianceCheck, RefusalsSendNothingAndLeaveTheRow) {
  ready();
  // A second tenant lets the test ask for an existing document under the wrong owner, which must
  // look like a missing one.
  plant_tenant(2, "TV-000002", "code-2222");
  const std::int64_t unsigned_id = document("standard", false);
  const std::int64_t id = document("simplified");
  const store::Row before = invoice(id);
  EXPECT_EQ(refusal(id, 2), "المستند الإلكتروني غير موجود");
  EXPECT_EQ(refusal(unsigned_id), "Invoice Hash غير جاهز؛ جهّز المستند عبر ZATCA SDK أولًا");
  // Kept in its stored form so that it can be put back unchanged once the missing secret has been
  // tried.
  const std::string secret = profile().at("compliance_secret");
  set_columns({{"compliance_secret", ""}});
  EXPECT_EQ(refusal(id), "Compliance CSID غير جاهز");
  set_columns({{"compliance_secret", secret}});
  // The three refusals so far came before anything was sent. This has to be asked now, while the
  // fake and its log still exist.
  EXPECT_TRUE(sent_to("/compliance/invoices").empty());

  fake_.reset();  // nobody answers
  // Just the start is compared, because the rest depends on how the connection failed.
  EXPECT_TRUE(refusal(id).starts_with("تعذر الاتصال ببيئة ZATCA Sandbox: "));
  // Even after an attempted connection the row is as before, and no audit entry tells of a check.
  EXPECT_EQ(invoice(id), before);
  EXPECT_EQ(
      store::conn().query_one("SELECT count(*) AS n FROM audit WHERE action='zatca_compliance'")->at("n"), 0);
}

TEST_F(ComplianceCheck, TheStandInNamesWhatIsWrongWithADocument) {
  ready();
  const store::Row row = invoice(document("simplified"));
  // The body the real check would send. Each faulty case is this one with a single change.
  const Json good = einvoice::zatca_signed_request(row);
  const store::Row p = profile();
  const einvoice::AuthorityCredentials pair{Json(opened(p, "compliance_token")),
                                            Json(opened(p, "compliance_secret"))};
  std::string tampered = row.at("xml_signed");
  // The tag is 19 characters long, so at is the first character of the signature value. Swapping A
  // and B keeps the length and leaves valid base64, so the value is wrong but still readable.
  const auto at = tampered.find("<ds:SignatureValue>") + 19;
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    Json body;
    bool right_pair;
    const char* message;
  };
  Json wrong_uuid = good, wrong_hash = good, wrong_qr = good, partial = good;
  wrong_uuid["uuid"] = "00000000-0000-4000-8000-000000000000";
  wrong_hash["invoiceHash"] = "SEFTSA==";
  // The QR code inside the document still holds the old signature value, so the two no longer
  // agree.
  wrong_qr["invoice"] = encoding::base64_encode(tampered);
  partial.erase("uuid");
  const Case cases[] = {
      {"foreign pair", good, false, "unknown compliance credentials"},
      {"partial body", partial, true, "body must hold invoiceHash, uuid and invoice"},
      {"uuid", wrong_uuid, true, "uuid differs from the document's UUID"},
      {"hash", wrong_hash, true, "invoiceHash differs from the document's hash"},
      {"QR", wrong_qr, true, "QR tag 7 is not the signature value"},
  };
  const std::string url = fake_->url() + "/compliance/invoices";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Calls the HTTP layer directly, because the check itself builds its body from the row and
    // could not send these.
    const auto reply = einvoice::zatca_http_json(
        url, k.body, nullptr,
        k.right_pair ? pair : einvoice::AuthorityCredentials{Json("someone"), Json("else")});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.data["message"], k.message);
  }
  // The unchanged body with the right pair passes, so each refusal above came from its one change.
  EXPECT_EQ(einvoice::zatca_http_json(url, good, nullptr, pair).status, 200);
}

}  // namespace
}  // namespace tavek::http
