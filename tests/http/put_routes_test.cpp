// The PUT table and the institution's whole-document save route, on requests built in memory over a
// temporary program folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json_text.h"
#include "server/config.h"
#include "server/security/install_key.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/tenant_data.h"
#include "tests/http/http_fixture.h"

namespace tavek::http {
namespace {

using testing::HttpWorld;

constexpr const char* kUnknown = R"({"error": "API غير موجود"})";
constexpr const char* kLogin = R"({"error": "الرجاء تسجيل الدخول"})";
constexpr const char* kBadJson = R"({"error": "صيغة JSON غير صحيحة"})";
constexpr const char* kBadData = R"({"error": "بيانات المؤسسة غير صحيحة"})";

class PutRoutes : public HttpWorld {
 protected:
  void SetUp() override {
    HttpWorld::SetUp();
    install({{"TAVEK_SECURITY_KEY", "put-routes-test"}});
    server::shared().reset();
    security::detail::reset_security_key_cache();
    make_database(1);
  }
  void TearDown() override {
    security::detail::reset_security_key_cache();
    HttpWorld::TearDown();
  }

  static std::string client_token(std::int64_t tenant_id) {
    return security::detail::new_session(server::shared().client_sessions, tenant_id,
                                         server::CLIENT_SESSION_HOURS, server::CLIENT_IDLE_MINUTES);
  }
  static Reply put(const std::string& target, const std::string& body, const std::string& token = "") {
    std::vector<Header> headers = {{"Host", "localhost"}, {"Content-Length", std::to_string(body.size())}};
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    return run(make("PUT", target, headers, "127.0.0.1", body));
  }
  static std::int64_t stored_revision() {
    store::Connection c = store::conn();
    return store::load_normalized_data(c, 1).revision;
  }

  clock::FixedClock clock_{1749564309.0};
};

TEST_F(PutRoutes, FrameAnswersBeforeAnyRoute) {
  const std::string token = client_token(1);
  const std::string expiring = client_token(1);
  struct Case {
    const char* label;
    const char* path;
    std::string body;
    bool with_session;
    int status;
    std::string reply;
  };
  const std::string save = R"({"data": {}})";
  const std::vector<Case> cases = {
      {"trailing slash", "/api/client/data/", save, true, 404, kUnknown},
      {"longer name", "/api/client/datax", save, true, 404, kUnknown},
      {"prefix without its slash", "/api/client/tech-accounts", save, true, 404, kUnknown},
      {"unknown path, malformed body", "/api/nothing/here", "{\"data\":", false, 400, kBadJson},
      {"no session", "/api/client/data", save, false, 401, kLogin},
      {"no session, body not looked at", "/api/client/data", "[1, 2]", false, 401, kLogin},
      {"no data", "/api/client/data", R"({"baseRevision": 3})", true, 400, kBadData},
      {"data a list", "/api/client/data", R"({"data": [1]})", true, 400, kBadData},
      {"body an array", "/api/client/data", "[1, 2]", true, 400, kBadJson},
      {"body a number", "/api/client/data", "5", true, 400, kBadJson},
      {"body null", "/api/client/data", "null", true, 400, kBadJson},
  };
  for (const Case& c : cases) {
    const Reply r = put(c.path, c.body, c.with_session ? token : "");
    EXPECT_EQ(r.status(), c.status) << c.label;
    EXPECT_EQ(r.body(), c.reply) << c.label;
  }
  EXPECT_EQ(stored_revision(), 0);

  // An expired session is no session.
  clock_.advance(server::CLIENT_IDLE_MINUTES * 60 + 1);
  const Reply late = put("/api/client/data", save, expiring);
  EXPECT_EQ(late.status(), 401);
  EXPECT_EQ(late.body(), kLogin);
}

TEST_F(PutRoutes, DataSaveAndConflict) {
  const std::string token = client_token(1);
  const std::string data = json::compact(store::empty_data("Tenant 1"));

  const Reply saved = put("/api/client/data", R"({"data": )" + data + "}", token);
  ASSERT_EQ(saved.status(), 200) << saved.body();
  const Json reply = json::parse(saved.body());
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["revision"], 1);
  EXPECT_EQ(reply["storage"], "normalized-multitenant");

  const Reply again = put("/api/client/data", R"({"baseRevision": "1", "data": )" + data + "}", token);
  EXPECT_EQ(again.status(), 200) << again.body();

  const Reply stale = put("/api/client/data", R"({"baseRevision": "abc", "data": )" + data + "}", token);
  EXPECT_EQ(stale.status(), 409);
  EXPECT_EQ(
      stale.body(),
      R"({"error": "تم تعديل بيانات المؤسسة من جلسة أخرى. تم إيقاف الحفظ لمنع الكتابة فوق التغييرات.", )"
      R"("latestRevision": 2})");
  EXPECT_EQ(stored_revision(), 2);

  // The tenant row gone: the session still passes the gate, the save finds no tenant.
  const std::string orphan = client_token(9);
  const Reply missing = put("/api/client/data", R"({"data": )" + data + "}", orphan);
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), R"({"error": "المؤسسة غير موجودة"})");
}

}  // namespace
}  // namespace tavek::http
