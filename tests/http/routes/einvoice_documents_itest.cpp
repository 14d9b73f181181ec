// The e-invoice document actions on a tenant that signs through the stand-in SDK and checks with
// the authority stand-in: what each action stores and commits, what a refusal leaves untouched, and
// one listener that carries the answers whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "server/config.h"
#include "server/einvoice/documents/signing.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/http/core/handler.h"
#include "server/http/core/message.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "tests/einvoice/documents/signing_world.h"
#include "tests/http/http_world.h"
#include "tests/http/raw_client.h"
#include "tests/support/fake_authority.h"
#include "tests/support/test_ca.h"

namespace tavek::http {
namespace {

using tavek::testing::FakeAuthority;

// The suffix brings its own leading slash: id 7 with "/sdk-sign" gives
// "/api/client/e-invoices/7/sdk-sign".
std::string path_of(std::int64_t id, const char* suffix) {
  return "/api/client/e-invoices/" + std::to_string(id) + suffix;
}

// Adds a client session, a scripted authority and an optional listener to the signing world. Tests
// call the handler in memory through post(), except the last one, which goes through a socket.
// Results are read back from the database as well as from the reply, so a test sees both what was
// answered and what was stored.
class DocumentActionsWorld : public einvoice::testing::SigningWorld {
 protected:
  void SetUp() override {
    SigningWorld::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the rest would run on a half-built world.
    if (IsSkipped() || HasFatalFailure()) return;
    einvoice::set_toolchain_settings(settings());
    sign_in();
  }
  void sign_in() {
    // The session is made straight in the session store, with no login request, and replaces the
    // token that later calls send.
    token_ = security::new_session(security::session_stores().client_sessions, tenant_,
                                   security::CLIENT_SESSION_HOURS, security::CLIENT_IDLE_MINUTES);
  }
  void TearDown() override {
    // The listener goes first, while the settings, configuration and database it serves from are
    // still in place.
    server_.reset();
    fake_.reset();
    // The toolchain settings are set through a free function and outlive the fixture, so the
    // override is withdrawn here before another test runs.
    einvoice::set_toolchain_settings(std::nullopt);
    store::close_keepalive_connection();
    SigningWorld::TearDown();
  }

  // The whole handler on a bodiless POST of the tenant's session, in memory.
  Reply post(const std::string& path) const {
    Request r;
    r.method = "POST";
    r.target = path;
    r.version = "HTTP/1.1";
    r.request_line = "POST " + path + " HTTP/1.1";
    // The headers are written by hand, so Content-Length has to agree with the empty body given
    // below.
    r.headers = {{"Host", "localhost"}, {"Authorization", "Bearer " + token_}, {"Content-Length", "0"}};
    r.peer_host = "127.0.0.1";
    r.peer_port = 40000;
    r.body = memory_body("");
    Reply reply;
    handle_request(r, reply);
    return reply;
  }
  static Json body_of(const Reply& r) { return json::parse(r.body()); }

  // The authority stand-in with scripted answers, the sandbox address pointed at it.
  void start_authority(Json scenario) {
    FakeAuthority::Options o;
    // A scenario maps an endpoint path to an array of scripted replies, each with a "status" and
    // the "json" to send back.
    o.scenario = std::move(scenario);
    fake_ = std::make_unique<FakeAuthority>(o);
    // Starts from a copy of the current configuration, so that only the authority address and the
    // CA file change and the database and directories stay those of this world.
    server::ServerConfig c = server::config();
    c.ZATCA_SANDBOX_BASE = fake_->url();
    c.ZATCA_CA_FILE = tavek::testing::TestCa::shared().ca_file.string();
    server::install_config(std::move(c));
    sign_in();  // a new configuration starts with no sessions
  }

  // The row is dereferenced unchecked: call this only once the tenant has a chain row, as it does
  // after a successful signing.
  std::string chain_hash(std::int64_t tenant) {
    return db()
        .query_one("SELECT previous_invoice_hash FROM zatca_invoice_chain WHERE tenant_id=?",
                   Json::array({tenant}))
        ->at("previous_invoice_hash");
  }
  std::vector<std::string> audit_actions() {
    std::vector<std::string> out;
    // Reads the whole table, whatever the tenant, in order of id. Comparing the list with an
    // expected one therefore checks the order and the absence of extra rows too.
    for (const auto& row : db().query("SELECT action FROM audit ORDER BY id"))
      out.push_back(row.at("action"));
    return out;
  }

  std::string token_;
  std::unique_ptr<FakeAuthority> fake_;
  std::unique_ptr<testing::LiveServer> server_;
};

// The first call signs and commits the document, the chain hash and one audit row together; the
// second must be refused without touching any of the three.
TEST_F(DocumentActionsWorld, SdkSignCommitsTheSignedDocumentAndTheChain) {
  const std::int64_t id = add_document("simplified");
  Reply r = post(path_of(id, "/sdk-sign"));
  ASSERT_EQ(r.status(), 200) << r.body();
  const Json result = body_of(r);
  std::vector<std::string> members;
  for (const auto& item : result.items()) members.push_back(item.key());
  // The expected names are not in alphabetical order, so this pins the order of the members in the
  // body as well as their presence.
  EXPECT_EQ(members, (std::vector<std::string>{"ok", "invoiceHash", "qrReady", "status", "mode", "sdkOutput",
                                               "privateKeyEphemeral", "credentialScope"}));
  EXPECT_EQ(result["status"], "signed_sandbox");
  EXPECT_EQ(result["credentialScope"], "compliance");
  // Read on a connection of its own: only committed work is seen.
  const store::Row row = document(id);
  EXPECT_EQ(row["status"], "signed_sandbox");
  EXPECT_EQ(row["invoice_hash"], result["invoiceHash"]);
  // The chain now holds this document's hash, which is what the tenant's next document has to
  // refer back to.
  EXPECT_EQ(chain_hash(tenant_), result["invoiceHash"].get<std::string>());
  EXPECT_EQ(audit_actions(), std::vector<std::string>{"zatca_sdk_prepare"});

  // Signed already: the service's refusal, and the document, chain and audit as they were.
  Reply again = post(path_of(id, "/sdk-sign"));
  EXPECT_EQ(again.status(), 400);
  EXPECT_EQ(body_of(again)["error"], "يمكن تجهيز SDK للمسودة غير الموقعة فقط");
  // Compares the whole row as text, so a change the refused call made to any column would show,
  // not just one to the status.
  EXPECT_EQ(json::spaced(document(id)), json::spaced(row));
  EXPECT_EQ(chain_hash(tenant_), result["invoiceHash"].get<std::string>());
  EXPECT_EQ(audit_actions(), std::vector<std::string>{"zatca_sdk_prepare"});
}

// The document exists but belongs to a second company, while the session stays that of tenant_.
// Each action must answer as if there were no such document, with 400 and not 404.
TEST_F(DocumentActionsWorld, AnotherTenantsDocumentIsNotFound) {
  const std::int64_t other = add_company("TV-000033", valid_company());
  const std::int64_t id = add_document("simplified", other);
  for (const char* suffix : {"/sdk-sign", "/compliance-check", "/sandbox-submit"}) {
    SCOPED_TRACE(suffix);
    Reply r = post(path_of(id, suffix));
    EXPECT_EQ(r.status(), 400);
    EXPECT_EQ(body_of(r)["error"], "المستند الإلكتروني غير موجود");
  }
  // Read by id alone, without regard to the tenant, so this sees the other company's row and shows
  // that it was not moved on.
  EXPECT_EQ(document(id)["status"], "draft_unsigned");
  EXPECT_TRUE(audit_actions().empty());
}

// A refusal by the authority is a result and not a failure of the route: the authority's 400
// travels in "http" while the reply itself is 200, and the new status and the audit row are
// committed.
TEST_F(DocumentActionsWorld, ARejectedComplianceCheckIsAnAnswerAndIsStored) {
  const std::int64_t id = add_document("simplified");
  ASSERT_EQ(post(path_of(id, "/sdk-sign")).status(), 200);
  // Json::array keeps "errorMessages" a list holding one object; a bare brace list of key and
  // value pairs would be read as an object.
  const Json rejection = {
      {"validationResults",
       {{"status", "ERROR"}, {"errorMessages", Json::array({{{"code", "invalid-signature"}}})}}}};
  // Called after the signing because it installs a new configuration and renews the session; the
  // signed row stays in the database.
  start_authority(Json{{"/compliance/invoices", Json::array({{{"status", 400}, {"json", rejection}}})}});

  Reply r = post(path_of(id, "/compliance-check"));
  ASSERT_EQ(r.status(), 200) << r.body();
  EXPECT_EQ(json::spaced(body_of(r)),
            json::spaced(Json{
                {"ok", false}, {"http", 400}, {"status", "compliance_failed"}, {"response", rejection}}));
  EXPECT_EQ(document(id)["status"], "compliance_failed");
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"zatca_sdk_prepare", "zatca_compliance"}));
  // Exactly one request may have gone out. The assertion is fatal because the next line indexes
  // the first entry.
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(fake_->requests()[0]["path"], "/compliance/invoices");
}

// The authority answers 200 and CLEARED but sends no cleared invoice along. The action must not
// report success on the status alone: "ok" is false and the document gets a status of its own.
TEST_F(DocumentActionsWorld, AClearanceWithoutTheClearedInvoiceIsIncomplete) {
  // A "standard" document is submitted to the clearance endpoint, the only path scripted below.
  const std::int64_t id = add_document("standard");
  ASSERT_EQ(post(path_of(id, "/sdk-sign")).status(), 200);
  const Json accepted = {{"clearanceStatus", "CLEARED"}, {"validationResults", {{"status", "PASS"}}}};
  start_authority(Json{{"/invoices/clearance/single", Json::array({{{"status", 200}, {"json", accepted}}})}});

  Reply r = post(path_of(id, "/sandbox-submit"));
  ASSERT_EQ(r.status(), 200) << r.body();
  EXPECT_EQ(json::spaced(body_of(r)), json::spaced(Json{{"ok", false},
                                                        {"http", 200},
                                                        {"status", "sandbox_clearance_incomplete"},
                                                        {"endpoint", "/invoices/clearance/single"},
                                                        {"response", accepted},
                                                        {"clearedXmlReceived", false}}));
  EXPECT_EQ(document(id)["status"], "sandbox_clearance_incomplete");
  // The submission is audited although "ok" is false, so the incomplete outcome was committed and
  // not rolled back.
  EXPECT_EQ(audit_actions(), (std::vector<std::string>{"zatca_sdk_prepare", "zatca_submit"}));
}

TEST_F(DocumentActionsWorld, AListenerCarriesTheAnswersWhole) {
  const std::int64_t id = add_document("simplified");
  server_ = std::make_unique<testing::LiveServer>();
  // The request is written out as raw text and can be sent twice unchanged: the first sending
  // signs the document, the second meets it already signed.
  const auto send = [&] {
    return tavek::testing::exchange(server_->port(),
                                    "POST " + path_of(id, "/sdk-sign") +
                                        " HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token_ +
                                        "\r\nContent-Length: 0\r\n\r\n");
  };
  const tavek::testing::RawReply signed_reply = send();
  ASSERT_EQ(signed_reply.status, 200) << signed_reply.body;
  EXPECT_EQ(signed_reply.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(signed_reply.header("Cache-Control"), "no-store");
  // The header counts bytes, and so does size(), so a body cut short or run on by the listener
  // would differ.
  EXPECT_EQ(signed_reply.header("Content-Length"), std::to_string(signed_reply.body.size()));
  EXPECT_EQ(json::parse(signed_reply.body)["invoiceHash"], document(id)["invoice_hash"]);
  const tavek::testing::RawReply refused = send();
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error": "يمكن تجهيز SDK للمسودة غير الموقعة فقط"})");
}

}  // namespace
}  // namespace tavek::http
