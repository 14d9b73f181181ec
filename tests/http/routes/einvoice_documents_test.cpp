// The e-invoice document actions as callers meet them without the SDK or the authority: the gate
// and the document id over every action, the path pieces that name the document, and refusals that
// roll back what the service wrote before it refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http/routing/route_tables.h"
#include "server/store/open_connection.h"
#include "tests/http/account_world.h"

namespace tavek::http {
namespace {

using testing::AccountWorld;

constexpr const char* kBadId = "رقم المستند غير صحيح";
const std::vector<std::string> kSuffixes = {"/sdk-sign", "/compliance-check", "/sandbox-submit"};

class DocumentActions : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    plant_tenant(3, "TV-000003", "code33");
    plant_tenant(4, "TV-000004", "code44");
    client = client_session(3);
  }
  // A draft with a fixed id, committed.
  static void plant_document(std::int64_t id, std::int64_t tenant) {
    store::Connection c = store::conn();
    c.execute(
        "INSERT INTO zatca_invoices(id,tenant_id,icv,invoice_number,uuid,invoice_type,issue_at,created_at) "
        "VALUES(?,?,1,?,?,'simplified','2026-01-01T08:00:00','2026-01-01T08:00:00')",
        Json::array({id, tenant, "DOC-" + std::to_string(id), "uuid-" + std::to_string(id)}));
    c.commit();
  }
  static std::int64_t count(const char* sql) {
    return store::conn().query_one(sql)->begin()->get<std::int64_t>();
  }

  std::string client;
};

TEST_F(DocumentActions, IdsAreReadAfterTheGate) {
  const std::vector<std::string> bad_ids = {"/api/client/e-invoices/abc", "/api/client/e-invoices",
                                            "/api/client/e-invoices/12345678901234567890"};
  for (const std::string& suffix : kSuffixes) {
    for (const std::string& head : bad_ids) {
      const std::string path = head + suffix;
      SCOPED_TRACE(path);
      Reply refused = post({path, Json::object(), client});
      EXPECT_EQ(refused.status(), 400);
      EXPECT_EQ(error_of(refused), kBadId);
      Reply anonymous = post({path, Json::object(), ""});
      EXPECT_EQ(anonymous.status(), 401);
      EXPECT_EQ(error_of(anonymous), "الرجاء تسجيل الدخول");
    }
  }
  EXPECT_EQ(count("SELECT count(*) FROM zatca_security_profiles"), 0);
}

TEST_F(DocumentActions, TheFourthPieceNamesTheDocument) {
  // Document 7 is found (the credential is what is missing); another tenant's 9 is not.
  plant_document(7, 3);
  plant_document(9, 4);
  Reply own = post({"/api/client/e-invoices/7/anything/compliance-check", Json::object(), client});
  EXPECT_EQ(own.status(), 400);
  EXPECT_EQ(error_of(own), "Compliance CSID غير جاهز");
  Reply unsent = post({"/api/client/e-invoices/7/sandbox-submit", Json::object(), client});
  EXPECT_EQ(unsent.status(), 400);
  EXPECT_EQ(error_of(unsent), "Production CSID التجريبي غير جاهز");
  Reply other = post({"/api/client/e-invoices/9/compliance-check", Json::object(), client});
  EXPECT_EQ(other.status(), 400);
  EXPECT_EQ(error_of(other), "المستند الإلكتروني غير موجود");
  // The profile row each service created for the tenant's first use went with its refusal.
  EXPECT_EQ(count("SELECT count(*) FROM zatca_security_profiles"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM audit"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM zatca_invoices WHERE status='draft_unsigned'"), 2);

  RouteMatch match;
  const Route* draft = post_routes().find("/api/client/e-invoices/draft", match);
  ASSERT_NE(draft, nullptr);
  EXPECT_EQ(draft->kind, MatchKind::Exact);
  EXPECT_EQ(draft->pattern, "/api/client/e-invoices/draft");
}

}  // namespace
}  // namespace tavek::http
