// The e-invoicing reads on requests built in memory: the session gate before anything, the document
// id, the tenant's own documents only, the signed-XML refusal, the list's window and the security
// profile with its first-use row, and a failing summary that leaves nothing behind.
#include "server/http/routes/einvoice_reads.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "server/store/open_connection.h"
#include "tests/http/einvoice_reads_world.h"
#include "tests/support/json_reads.h"
#include "tests/support/lock_probe.h"

namespace tavek::http {
namespace {

using tavek::testing::keys;
using tavek::testing::lock_free_elsewhere;

using testing::EinvoiceReadsWorld;

// Checks the read-only e-invoice routes and the security profile route against a planted world
// with two tenants. Tests add documents with record(), whose arguments override single columns or
// name another tenant, then compare status codes, exact bodies and the number of security profile
// rows. That count matters because the security route creates the row on first use, while refused
// requests, document reads and failed summaries must leave none.
class EinvoiceReads : public EinvoiceReadsWorld {};

TEST_F(EinvoiceReads, WithoutASessionEveryRouteRefusesFirst) {
  // With a document present, a 401 for id 1 cannot be mistaken for a missing document.
  record();
  // With a session the "abc" paths would answer 400, so a 401 here shows that the session is
  // checked before the id is parsed.
  for (const char* path : {"/api/client/zatca/security", "/api/client/e-invoices",
                           "/api/client/e-invoices/1/xml", "/api/client/e-invoices/1/signed-xml",
                           "/api/client/e-invoices/abc/xml", "/api/client/e-invoices/abc/signed-xml"}) {
    for (const std::string& token : {std::string(), std::string("no-such-session")}) {
      Reply r = get(path, token);
      EXPECT_EQ(r.status(), 401) << path;
      EXPECT_EQ(r.body(), R"({"error": "الرجاء تسجيل الدخول"})") << path;
    }
  }
  EXPECT_EQ(profile_rows(), 0);
}

TEST_F(EinvoiceReads, SecurityProfileWithItsReadiness) {
  Reply first = get("/api/client/zatca/security", client);
  ASSERT_EQ(first.status(), 200) << first.body();
  const Json r = reply_json(first);
  EXPECT_EQ(keys(r), (std::vector<std::string>{"profile", "readiness", "sandboxBase", "productionEnabled"}));
  EXPECT_EQ(r["productionEnabled"], false);
  EXPECT_EQ(r["sandboxBase"], cfg().ZATCA_SANDBOX_BASE);
  // The profile appears twice in the reply, on its own and inside the readiness, and both copies
  // must agree.
  EXPECT_EQ(r["profile"], r["readiness"]["profile"]);
  EXPECT_EQ(r["profile"]["environment"], "developer");
  EXPECT_EQ(r["readiness"]["stage"], "sandbox_security_readiness");
  EXPECT_EQ(profile_rows(), 1);

  // The row made by the first call is the one the second finds; a query string changes nothing.
  Reply second = get("/api/client/zatca/security?x=1&tenant=2", client);
  EXPECT_EQ(second.body(), first.body());
  EXPECT_EQ(profile_rows(), 1);
  // The tenant comes from the session: tenant=2 in the query string neither selects nor creates a
  // row for the other tenant.
  EXPECT_EQ(store::conn().query_one("SELECT tenant_id FROM zatca_security_profiles")->at("tenant_id"), 1);

  for (const char* path :
       {"/api/client/zatca/security/", "/api/client/e-invoices/", "/api/client/zatca/security/x"}) {
    Reply r404 = get(path, client);
    EXPECT_EQ(r404.status(), 404) << path;
    EXPECT_EQ(r404.body(), R"({"error": "API غير موجود"})") << path;
  }
}

TEST_F(EinvoiceReads, DocumentIdFromTheFourthSegment) {
  // Seven documents make id 7 exist for this tenant; the next one belongs to tenant 2.
  for (int i = 0; i < 7; ++i) record();
  const std::int64_t foreign = record({}, 2);
  // The id is the fourth path segment, and segments after it are ignored, so "7/x/xml" reads 7.
  // "007" and "+7" also parse to 7. In "e-invoices/xml" the fourth segment is "xml" itself, which
  // is no number and gives 400. The twenty-digit id exceeds the 64-bit range and is also a 400,
  // whereas -3 and 0 parse but match no document and give 404. Another tenant's document gets the
  // same 404 as an unknown one, so the reply does not reveal that it exists.
  struct Case {
    std::string path;
    int status;
    Json expected;  // the invoice id, or the error
  } cases[] = {
      {"/api/client/e-invoices/abc/xml", 400, "رقم الفاتورة الإلكترونية غير صحيح"},
      {"/api/client/e-invoices//xml", 400, "رقم الفاتورة الإلكترونية غير صحيح"},
      {"/api/client/e-invoices/xml", 400, "رقم الفاتورة الإلكترونية غير صحيح"},
      {"/api/client/e-invoices/12345678901234567890/xml", 400, "رقم الفاتورة الإلكترونية غير صحيح"},
      {"/api/client/e-invoices/1.0/signed-xml", 400, "رقم الفاتورة الإلكترونية غير صحيح"},
      {"/api/client/e-invoices/7/x/xml", 200, 7},
      {"/api/client/e-invoices/007/xml", 200, 7},
      {"/api/client/e-invoices/+7/xml?x=1", 200, 7},
      {"/api/client/e-invoices/-3/xml", 404, "المستند الإلكتروني غير موجود"},
      {"/api/client/e-invoices/0/signed-xml", 404, "المستند الإلكتروني غير موجود"},
      {"/api/client/e-invoices/99/xml", 404, "المستند الإلكتروني غير موجود"},
      {"/api/client/e-invoices/" + std::to_string(foreign) + "/xml", 404, "المستند الإلكتروني غير موجود"},
      {"/api/client/e-invoices/" + std::to_string(foreign) + "/signed-xml", 404,
       "المستند الإلكتروني غير موجود"},
  };
  for (const Case& c : cases) {
    Reply r = get(c.path, client);
    EXPECT_EQ(r.status(), c.status) << c.path;
    // expected is an id for a 200 and the error text otherwise.
    if (c.status == 200) {
      EXPECT_EQ(reply_json(r)["invoice"]["id"], c.expected) << c.path;
    } else {
      EXPECT_EQ(r.body(), json::spaced(Json{{"error", c.expected}})) << c.path;
    }
  }
  // The document routes only read.
  EXPECT_EQ(profile_rows(), 0);
}

TEST_F(EinvoiceReads, SignedXmlOnlyOnceSigned) {
  const std::int64_t draft = record();
  const std::int64_t signed_doc =
      record({{"xml_signed", "<Invoice signed=\"1\"/>"}, {"status", "signed_sandbox"}});
  // A test document is left out of the list, yet both document routes still serve it by id.
  const std::int64_t test_doc = record({{"source_kind", "zatca_compliance_fixture"},
                                        {"status", "compliance_pass"},
                                        {"xml_signed", "<Invoice fixture=\"1\"/>"}});
  const auto path = [](std::int64_t id, const char* suffix) {
    return "/api/client/e-invoices/" + std::to_string(id) + suffix;
  };

  Reply unsigned_signed = get(path(draft, "/signed-xml"), client);
  // The document exists but has no signed XML, so the answer is a 409 and not the 404 of an
  // unknown id.
  EXPECT_EQ(unsigned_signed.status(), 409);
  EXPECT_EQ(unsigned_signed.body(), R"({"error": "لا توجد نسخة XML موقعة بعد"})");
  Reply unsigned_xml = get(path(draft, "/xml"), client);
  ASSERT_EQ(unsigned_xml.status(), 200);
  const Json view = reply_json(unsigned_xml);
  EXPECT_EQ(keys(view), std::vector<std::string>{"invoice"});
  EXPECT_EQ(view["invoice"]["xmlDraft"], "<Invoice n=\"1\"/>");
  // An unsigned document carries an empty string here, not null or a missing key.
  EXPECT_EQ(view["invoice"]["xmlSigned"], "");
  EXPECT_EQ(view["invoice"]["hasSignedXml"], false);

  for (std::int64_t id : {signed_doc, test_doc}) {
    Reply by_signed = get(path(id, "/signed-xml"), client);
    ASSERT_EQ(by_signed.status(), 200) << id;
    // Once a document is signed, the two routes differ in nothing: their bodies are identical.
    EXPECT_EQ(by_signed.body(), get(path(id, "/xml"), client).body()) << id;
    EXPECT_EQ(reply_json(by_signed)["invoice"]["id"], id);
  }
  EXPECT_EQ(reply_json(get(path(signed_doc, "/xml"), client))["invoice"]["xmlSigned"],
            "<Invoice signed=\"1\"/>");
}

TEST_F(EinvoiceReads, ListOfTheNewestCommercialDocuments) {
  Reply empty = get("/api/client/e-invoices", client);
  ASSERT_EQ(empty.status(), 200) << empty.body();
  EXPECT_EQ(keys(reply_json(empty)), (std::vector<std::string>{"invoices", "readiness"}));
  EXPECT_EQ(reply_json(empty)["invoices"], Json::array());

  // 210 records, the newest 10 of which are test documents of either kind, another tenant's last.
  std::vector<std::int64_t> commercial;
  for (int i = 0; i < 200; ++i) commercial.push_back(record());
  for (int i = 0; i < 5; ++i) record({{"source_kind", "zatca_test_production_fixture"}});
  for (int i = 0; i < 5; ++i) record({{"status", "sandbox_reported"}});
  record({}, 2);

  // The limit in the query string is ignored; 1000 does not widen the window of 200.
  const Json r = reply_json(get("/api/client/e-invoices?limit=1000", client));
  const Json& invoices = r["invoices"];
  // The window is the 200 newest records, before the test documents are left out.
  ASSERT_EQ(invoices.size(), 190u);
  for (std::size_t i = 0; i < invoices.size(); ++i) {
    // Newest first: entry 0 is commercial[199] and entry 189 is commercial[10]. The ten oldest
    // fall outside the window.
    EXPECT_EQ(invoices[i]["id"], commercial[commercial.size() - 1 - i]);
    EXPECT_FALSE(invoices[i].contains("xmlDraft"));
    EXPECT_FALSE(invoices[i].contains("xmlSigned"));
    EXPECT_EQ(invoices[i]["sourceKind"], "");
  }
  EXPECT_EQ(invoices[0].size(), 30u);
  const Json security = reply_json(get("/api/client/zatca/security", client));
  EXPECT_EQ(r["readiness"], security["readiness"]);
  // The counts cover all 210 records, without the window or the filter: 200 commercial drafts and
  // 5 fixtures with the default status make 205, and the other 5 are sandbox_reported. Tenant 2's
  // record is not counted.
  EXPECT_EQ(r["readiness"]["counts"], (Json{{"draft_unsigned", 205}, {"sandbox_reported", 5}}));
}

TEST_F(EinvoiceReads, AFailingSummaryKeepsNothingAndFreesTheLock) {
  // A file where the sandbox work folders belong: the workspace cannot be made.
  testing::write_file(cfg().ZATCA_SANDBOX_DIR, "not a folder");
  for (const char* path : {"/api/client/e-invoices", "/api/client/zatca/security"}) {
    Reply r = get(path, client);
    EXPECT_EQ(r.status(), 500) << path;
    const std::string error = error_of(r);
    // rfind with position 0 matches only at the start, so this is a prefix test; the next check
    // requires a trace number after the prefix.
    EXPECT_EQ(error.rfind("حدث خطأ داخلي. رقم التتبع: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("حدث خطأ داخلي. رقم التتبع: ").size()) << error;
    // The row that a first use creates must be rolled back when the summary fails later in the
    // same request.
    EXPECT_EQ(profile_rows(), 0) << path;
    // Probed after each path, since a lock left held by the first failure would block the requests
    // that follow.
    EXPECT_TRUE(lock_free_elsewhere()) << path;
  }
}

}  // namespace
}  // namespace tavek::http
