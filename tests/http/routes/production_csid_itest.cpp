// The test-production credential through its route over real sockets, against the authority
// stand-in over HTTPS: the compliance credential and the passed checks it is exchanged for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json_text.h"
#include "server/einvoice/credentials/certificates.h"
#include "server/store/open_connection.h"
#include "tests/http/onboarding_world.h"

namespace tavek::http {
namespace {

using testing::OnboardingWorld;

// Drives the route that trades a compliance credential and six passed document checks for a
// production pair, and pins the refusal texts, the request sent to the authority and what the
// profile row holds afterwards. The usual path is start, with scripted answers where needed, then
// obtain_compliance, then all_passed under the request id that returned, then post_route. That
// order matters because the checks count only under the current request id. Results are read back
// through profile, sent_to and the audit rows, so a refusal is proved by unchanged storage as well
// as by its message.
constexpr const char* kRoute = "/api/client/zatca/production-csid";
constexpr const char* kNeedsCompliance = "Compliance CSID وRequest ID مطلوبان";
const std::string kRefusedHead = "رفض Sandbox طلب Production CSID (HTTP ";

class ProductionCsid : public OnboardingWorld {
 protected:
  // compliance_pass rows under the request for the given (mode, kind) pairs.
  void passed(const std::string& rid, const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Rows go straight into the table instead of through the compliance check itself, so a test
    // can choose exactly which checks count as passed.
    store::Connection c = store::conn();
    for (const auto& [mode, kind] : pairs) {
      // Incremented before use, so numbering starts at 1. The same value feeds the icv, the
      // invoice number and the uuid, which keeps rows distinct across several calls within one
      // test.
      ++icv_;
      c.execute(
          "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,issue_at,created_at,"
          "status,report_mode,document_kind,compliance_request_id) "
          "VALUES(?,?,?,?,'tax','','','compliance_pass',?,?,?)",
          Json::array(
              {kTenant, icv_, "N-" + std::to_string(icv_), "u-" + std::to_string(icv_), mode, kind, rid}));
    }
    // The route reads through its own connection, so the rows must be committed before the next
    // post.
    c.commit();
  }
  void all_passed(const std::string& rid) {
    // The full set is two modes times three document kinds. Leaving out one pair turns success
    // into the "complete the checks" refusal.
    passed(rid, {{"standard", "invoice"},
                 {"standard", "credit"},
                 {"standard", "debit"},
                 {"simplified", "invoice"},
                 {"simplified", "credit"},
                 {"simplified", "debit"}});
  }
  // Filters by substring because other steps, such as obtaining the compliance credential, may
  // write audit rows too.
  std::vector<std::string> production_audits() {
    std::vector<std::string> out;
    for (const std::string& a : audit_rows()) {
      if (a.find("zatca_production_csid") != std::string::npos) out.push_back(a);
    }
    return out;
  }
  std::int64_t icv_ = 0;
};

TEST_F(ProductionCsid, RefusalsBeforeAnythingIsSent) {
  start();
  EXPECT_EQ(post_route(kRoute, false).status, 401);
  // A session exists here but no compliance credential yet, so the refusal comes from the profile
  // and not from the login gate.
  EXPECT_EQ(error(post_route(kRoute)), kNeedsCompliance);

  const std::string rid = obtain_compliance();
  // Kept to compare updated_at at the end: a refused exchange must not touch the profile row.
  const store::Row issued = profile();
  // Blanking the request id alone is enough for the refusal, even with the compliance token and
  // secret still stored.
  set_columns({{"compliance_request_id", ""}});
  EXPECT_EQ(error(post_route(kRoute)), kNeedsCompliance);
  set_columns({{"compliance_request_id", rid}});

  // Four of the six pairs, with both debit notes left out.
  passed(
      rid,
      {{"standard", "invoice"}, {"standard", "credit"}, {"simplified", "invoice"}, {"simplified", "credit"}});
  // A passed standard debit under a different request id must not count. If it did, the answer
  // below would read 5/6 and name only the simplified debit note.
  passed("another-request", {{"standard", "debit"}});
  auto r = post_route(kRoute);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r),
            "أكمل فحوص Compliance المطلوبة أولًا (4/6). المتبقي: إشعار مدين قياسية، إشعار مدين مبسطة");
  // With this map the route finds no required checks at all. It still refuses, with 0/0 and an
  // empty remainder, so an empty requirement is not taken as fulfilled.
  set_columns({{"functionality_map", "0000"}});
  EXPECT_EQ(error(post_route(kRoute)), "أكمل فحوص Compliance المطلوبة أولًا (0/0). المتبقي: ");

  EXPECT_EQ(sent_to("/production/csids").size(), 0u);
  const store::Row after = profile();
  EXPECT_EQ(after.at("production_token"), "");
  EXPECT_EQ(after.at("production_secret"), "");
  EXPECT_EQ(after.at("updated_at"), issued.at("updated_at"));
  EXPECT_TRUE(production_audits().empty());
}

TEST_F(ProductionCsid, AuthorityAnswersThatAreRefusedStoreNothing) {
  const std::string long_message(600, 'm');
  const Json token = {{"binarySecurityToken", "dG9r"}, {"secret", "c2Vj"}};
  Json scenario;
  scenario["/production/csids"] = Json::array({
      {{"status", 202}, {"json", token}},
      {{"status", 400}, {"json", {{"message", long_message}}}},
      {{"status", 500}, {"json", {{"code", "X"}, {"message", ""}}}},
      {{"status", 502}, {"raw", "<html>bad</html>"}, {"contentType", "text/html"}},
      {{"status", 200}, {"json", {{"binarySecurityToken", "dG9r"}, {"secret", ""}}}},
      {{"status", 200}, {"json", Json::array({token})}},
  });
  start(scenario);
  // Done once for all six attempts, which works because a refusal leaves the credential and the
  // passed checks usable for the next try.
  all_passed(obtain_compliance());
  const std::string missing = "الاستجابة لم تتضمن Production CSID/Secret";
  // The detail is the message cut to 500 characters (600 were sent), or the whole JSON when the
  // message is empty or absent. A body that is not JSON is wrapped under "raw".
  const std::string expected[] = {
      kRefusedHead + "202): " + json::spaced(token),
      kRefusedHead + "400): " + std::string(500, 'm'),
      kRefusedHead + "500): {\"code\": \"X\", \"message\": \"\"}",
      kRefusedHead + "502): {\"raw\": \"<html>bad</html>\"}",
      missing,
      missing,
  };
  for (const std::string& message : expected) {
    const auto r = post_route(kRoute);
    // The caller sees 400 whatever the authority's own status was, which appears only inside the
    // text.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error(r), message);
  }
  EXPECT_EQ(profile().at("production_token"), "");
  EXPECT_EQ(profile().at("production_secret"), "");
  EXPECT_TRUE(production_audits().empty());
}

TEST_F(ProductionCsid, RequestIdComesBackAsTheAuthoritySentIt) {
  const Json pair = {{"binarySecurityToken", "dG9r"}, {"secret", "c2Vj"}};
  Json with_upper = pair, with_lower = pair, both = pair;
  with_upper["requestID"] = 77;
  with_lower["requestId"] = "r-78";
  // An empty requestID counts as absent, so the reply takes 79 from requestId.
  both["requestID"] = "";
  both["requestId"] = 79;
  Json scenario;
  scenario["/production/csids"] = Json::array({{{"status", 201}, {"json", with_upper}},
                                               {{"status", 200}, {"json", with_lower}},
                                               {{"status", 200}, {"json", both}},
                                               {{"status", 200}, {"json", pair}}});
  start(scenario);
  all_passed(obtain_compliance());
  // Same order as the scripted answers. The JSON type survives, so 77 stays a number and "r-78" a
  // string, and an answer without an id gives an empty string.
  for (const Json& id : {Json(77), Json("r-78"), Json(79), Json("")}) {
    const auto r = post_route(kRoute);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, json::spaced(Json{{"ok", true}, {"sandbox", true}, {"requestId", id}}));
  }
}

TEST_F(ProductionCsid, IssuedPairIsStoredProtectedAndARepeatReplacesIt) {
  start();
  const std::string rid = obtain_compliance();
  all_passed(rid);
  // Taken before the exchange, both to build the expected Basic header and to show that the
  // compliance columns stay as they were.
  const store::Row compliance = profile();

  const auto first = post_route(kRoute);
  ASSERT_EQ(first.status, 200) << first.raw;
  const Json reply = reply_json(first);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["sandbox"], true);
  EXPECT_TRUE(reply["requestId"].is_number_integer());

  const auto wire = sent_to("/production/csids");
  ASSERT_EQ(wire.size(), 1u);
  // Compares whole objects, so an extra field in the request body would fail as well.
  EXPECT_EQ(json::parse(wire[0]["body"].get<std::string>()), (Json{{"compliance_request_id", rid}}));
  const std::string basic = encoding::base64_encode(opened(compliance, "compliance_token") + ":" +
                                                    opened(compliance, "compliance_secret"));
  EXPECT_EQ(tavek::testing::FakeAuthority::header_values(wire[0], "Authorization"),
            std::vector<std::string>{"Basic " + basic});

  const store::Row row = profile();
  const std::string token = opened(row, "production_token");
  const std::string secret = opened(row, "production_secret");
  // Fatal on purpose: searching for an empty string matches at position 0, so the loop below would
  // report a leak in every text column.
  ASSERT_FALSE(token.empty());
  ASSERT_FALSE(secret.empty());
  // Goes over all text columns, not just the two production ones, so a clear copy written
  // elsewhere in the row is caught too.
  for (const auto& [column, value] : row.items()) {
    if (!value.is_string()) continue;
    EXPECT_EQ(value.get<std::string>().find(token), std::string::npos) << column;
    EXPECT_EQ(value.get<std::string>().find(secret), std::string::npos) << column;
  }
  EXPECT_TRUE(row.at("production_token").get<std::string>().starts_with("DPAPI:"));
  EXPECT_EQ(row.at("compliance_token"), compliance.at("compliance_token"));
  EXPECT_EQ(row.at("compliance_request_id"), rid);
  // The stand-in issues for the compliance certificate's subject.
  EXPECT_EQ(einvoice::zatca_certificate_identity_from_token(token).commonName, "TAVEK-TV-000001");
  EXPECT_EQ(production_audits(), std::vector<std::string>{"tenant zatca_production_csid 1 تم الحصول على "
                                                          "Production CSID تجريبي من Developer Sandbox"});

  // The same request id and checks serve a second exchange, which replaces both halves of the pair
  // and adds an audit row.
  ASSERT_EQ(post_route(kRoute).status, 200);
  const store::Row again = profile();
  EXPECT_NE(opened(again, "production_token"), token);
  EXPECT_NE(opened(again, "production_secret"), secret);
  EXPECT_EQ(production_audits().size(), 2u);
}

TEST_F(ProductionCsid, StandInIssuesForAnotherVatWhenTheScenarioSaysSo) {
  Json scenario;
  scenario["/production/csids"] = Json::array({{{"vat", "311111111111113"}}});
  start(scenario);
  all_passed(obtain_compliance());
  ASSERT_EQ(post_route(kRoute).status, 200);
  const std::string token = opened(profile(), "production_token");
  // The production certificate carries the scripted number while the compliance one keeps its own,
  // so the two stored tokens can be told apart by VAT.
  EXPECT_EQ(einvoice::zatca_certificate_identity_from_token(token).vatNumber, "311111111111113");
  EXPECT_EQ(einvoice::zatca_certificate_identity_from_token(opened(profile(), "compliance_token")).vatNumber,
            "300000000000003");
}

}  // namespace
}  // namespace tavek::http
