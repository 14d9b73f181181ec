// Sign-in and accounts over real sockets: the owner signs in and creates an institution, which
// signs in, changes its access code (its token then ends) and signs out; a technician signs in and
// out.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "tests/http/account_world.h"
#include "tests/http/raw_client.h"

namespace tavek::http {
namespace {

using tavek::testing::exchange;
using testing::AccountWorld;
using testing::LiveServer;

class AccountsOverSockets : public AccountWorld {
 protected:
  tavek::testing::RawReply call(const std::string& path, const Json& body, const std::string& token = {}) {
    const std::string text = json::spaced(body);
    std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    request += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    return exchange(server_->port(), request);
  }
  void SetUp() override {
    AccountWorld::SetUp();
    configure({{"TAVEK_ADMIN_KEY", "owner-key-of-the-test"}});
    server_ = std::make_unique<LiveServer>();
  }
  void TearDown() override {
    server_.reset();
    AccountWorld::TearDown();
  }
  std::unique_ptr<LiveServer> server_;
};

TEST_F(AccountsOverSockets, OwnerCreatesAnInstitutionThatSignsInChangesItsCodeAndSignsOut) {
  auto owner = call("/api/admin/login", Json{{"admin_key", "owner-key-of-the-test"}});
  ASSERT_EQ(owner.status, 200) << owner.raw;
  EXPECT_EQ(owner.header("Content-Type"), "application/json; charset=utf-8");
  const std::string owner_token = json::parse(owner.body)["token"].get<std::string>();

  auto created = call("/api/admin/tenants",
                      Json{{"name", "مؤسسة الاختبار"}, {"phone", "0551234567"}, {"accessCode", "first-code"}},
                      owner_token);
  ASSERT_EQ(created.status, 200) << created.raw;
  const std::string code = json::parse(created.body)["tenant"]["tenantCode"].get<std::string>();
  EXPECT_EQ(code, "TV-000001");

  auto signed_in = call("/api/client/login", Json{{"subscriber_id", code}, {"access_code", "first-code"}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.raw;
  const std::string token = json::parse(signed_in.body)["token"].get<std::string>();

  auto changed = call(
      "/api/client/change-access-code",
      Json{{"currentCode", "first-code"}, {"newCode", "second-code"}, {"confirmCode", "second-code"}}, token);
  EXPECT_EQ(changed.status, 200) << changed.raw;
  auto refused = call(
      "/api/client/change-access-code",
      Json{{"currentCode", "second-code"}, {"newCode", "third-code"}, {"confirmCode", "third-code"}}, token);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error": "الرجاء تسجيل الدخول"})");

  auto again = call("/api/client/login", Json{{"subscriber_id", code}, {"access_code", "second-code"}});
  ASSERT_EQ(again.status, 200);
  auto out = call("/api/client/logout", Json::object(), json::parse(again.body)["token"].get<std::string>());
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok": true})");
  EXPECT_EQ(call("/api/admin/logout", Json::object(), owner_token).body, R"({"ok": true})");
}

TEST_F(AccountsOverSockets, TechnicianSignsInFromTheComputerAndSignsOut) {
  plant_tenant(1, "TV-000001", "code-1111");
  {
    store::Connection c = store::conn();
    Json data = store::empty_data("شركة الاختبار");
    data["techs"] =
        Json::array({{{"id", 5}, {"techNumber", "00005"}, {"name", "سالم"}, {"status", "active"}}});
    store::persist_normalized_data(c, 1, data);
    c.execute(
        "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) "
        "VALUES(1,'5',?,1,?)",
        Json::array({cheap_hash("pass-5"), "2026-01-01T08:00:00"}));
    c.commit();
  }
  auto in =
      call("/api/tech/login", Json{{"subscriber_id", "tv-1"}, {"technician_id", 5}, {"password", "pass-5"}});
  ASSERT_EQ(in.status, 200) << in.raw;
  const Json reply = json::parse(in.body);
  EXPECT_EQ(reply["technician"]["name"], "سالم");
  auto count = [] {
    return store::conn().query_one("SELECT COUNT(*) AS n FROM technician_sessions")->at("n");
  };
  EXPECT_EQ(count(), 1);
  auto out = call("/api/tech/logout", Json::object(), reply["token"].get<std::string>());
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok": true})");
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace tavek::http
