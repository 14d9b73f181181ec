// The GET and POST route tables as callers meet them, on requests built in memory over a temporary
// program folder: every GET path reaching its route or the JSON 404 with the gates answering first,
// and the POST table's answers on the body, the gate, the id and near paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "tests/http/account_world.h"
#include "tests/http/http_world.h"
#include "tests/support/json_reads.h"

namespace tavek::http {
namespace {

using tavek::testing::keys;
using testing::AccountWorld;
using testing::FreshHttpWorld;

class GetTable : public FreshHttpWorld {};

TEST_F(GetTable, EachPathReachesItsRouteOrTheJson404) {
  make_database(1);
  const std::string client = client_session(1);
  const std::string owner = owner_session();
  struct Case {
    const char* path;
    const std::string& token;
    int status;
    const char* first_member;  // of the reply
  } cases[] = {
      {"/api/health?x=1", client, 200, "ok"},
      {"/api/health/", client, 404, "error"},
      {"/api/client/session?x=1", client, 200, "tenant"},
      {"/api/client/data?x=1", client, 200, "data"},
      {"/api/client/mobile-access", client, 200, "enabled"},
      {"/api/client/backups", client, 200, "backups"},
      {"/api/client/activity", client, 200, "activity"},
      {"/api/client/diagnostics", client, 200, "status"},
      {"/api/client/legal", client, 200, "version"},
      {"/api/client/zatca/security/", client, 404, "error"},
      {"/api/client/e-invoices/", client, 404, "error"},
      {"/api/client/e-invoices/x/xml", client, 400, "error"},
      {"/api/admin/tenants/1/diagnostics", owner, 200, "tenant"},
      {"/api/admin/tenants/1/zatca-status", owner, 200, "tenant"},
      {"/api/admin/tenants/diagnostics", owner, 400, "error"},
      {"/api/admin/tenants/7/diagnostics/", owner, 404, "error"},
      {"/api/admin/overview", owner, 200, "tenants"},
      {"/api/admin/overview/", owner, 404, "error"},
  };
  for (const Case& c : cases) {
    Reply r = get(c.path, c.token);
    EXPECT_EQ(r.status(), c.status) << c.path;
    EXPECT_EQ(keys(body(r)).front(), c.first_member) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(r.body(), "{\"error\": \"API غير موجود\"}") << c.path;
    }
  }
  EXPECT_EQ(body(get("/api/admin/tenants/diagnostics", owner))["error"], "معرف المؤسسة غير صحيح");
}

TEST_F(GetTable, GatesAnswerBeforeAnythingElseWithTheirOwnText) {
  make_database(1);
  const std::string client = client_session(1);
  const std::string owner = owner_session();
  const std::string sign_in = "{\"error\": \"الرجاء تسجيل الدخول\"}";
  const std::string ended = "{\"error\": \"انتهت جلسة الدخول\"}";
  const std::string owner_needed = "{\"error\": \"دخول المالك مطلوب\"}";
  struct Case {
    const char* path;
    const std::string& refusal;
  } cases[] = {
      {"/api/client/update", sign_in},
      {"/api/client/session", ended},
      {"/api/client/data", sign_in},
      {"/api/client/mobile-access", sign_in},
      {"/api/client/backups", sign_in},
      {"/api/client/activity", sign_in},
      {"/api/client/diagnostics", sign_in},
      {"/api/client/legal", sign_in},
      {"/api/admin/tenants/1/diagnostics", owner_needed},
      {"/api/admin/tenants/abc/diagnostics", owner_needed},
      {"/api/admin/tenants/99999999999999999999/zatca-status", owner_needed},
      {"/api/admin/tenants/-3/zatca-status", owner_needed},
      {"/api/admin/overview", owner_needed},
  };
  const bool institution_route[] = {true, true,  true,  true,  true,  true, true,
                                    true, false, false, false, false, false};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // No session, a token that names none, and the other role's session.
    for (const std::string& token :
         {std::string(), std::string("x"), institution_route[i] ? owner : client}) {
      Reply r = get(c.path, token);
      EXPECT_EQ(r.status(), 401) << c.path << " " << token;
      EXPECT_EQ(r.body(), c.refusal) << c.path;
    }
  }
  // The update check, which records every outcome, never ran.
  EXPECT_FALSE(std::filesystem::exists(cfg().BASE / ".tavek_update_state.json"));
}

class PostTable : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    owner = owner_session();
  }
  // The tenants the safe repair has run for, by its audit rows.
  static std::vector<std::int64_t> repaired() {
    std::vector<std::int64_t> out;
    for (const auto& row :
         store::conn().query("SELECT tenant_id FROM audit WHERE action='safe_repair' ORDER BY id"))
      out.push_back(row.at("tenant_id").get<std::int64_t>());
    return out;
  }

  std::string owner;
};

TEST_F(PostTable, FrameAnswers) {
  plant_tenant(3, "TV-000003", "code33");
  plant_tenant(4, "TV-000004", "code44");
  const std::string client = client_session(3);
  struct Case {
    const char* name;
    std::string path;
    std::string raw;     // the body bytes
    bool with_length;    // whether Content-Length is sent
    std::string length;  // a Content-Length of its own ("" to use the body's)
    std::string token;
    int status;
    std::string body;  // the exact reply; empty for a repair's result
  } cases[] = {
      {"unknown path, malformed JSON", "/api/nothing", "{x", true, "", "", 400,
       R"({"error": "صيغة JSON غير صحيحة"})"},
      {"over the sign-in limit", "/api/client/login", "", true, "524289", "", 413,
       R"j({"error": "حجم الطلب يتجاوز الحد المسموح (1 MB)"})j"},
      {"negative length", "/api/nothing", "", true, "-1", "", 413,
       R"j({"error": "حجم الطلب يتجاوز الحد المسموح (64 MB)"})j"},
      {"no Content-Length reads as {}", "/api/admin/login", "", false, "", "", 401,
       R"({"error": "مفتاح المالك غير صحيح"})"},
      {"an array on a sign-in", "/api/client/login", "[1]", true, "", "", 400,
       R"({"error": "صيغة JSON غير صحيحة"})"},
      {"an array on a logout", "/api/client/logout", "[1]", true, "", "", 200, R"({"ok": true})"},
      {"an array on the tenant creation", "/api/admin/tenants", "[]", true, "", owner, 400,
       R"({"error": "صيغة JSON غير صحيحة"})"},
      {"trailing slash", "/api/client/login/", "{}", true, "", "", 404, R"({"error": "API غير موجود"})"},
      {"repair under a longer path", "/api/admin/tenants/3/x/repair", "[]", true, "", owner, 200, ""},
      {"repair with a trailing slash", "/api/admin/tenants/3/repair/", "{}", true, "", owner, 404,
       R"({"error": "إجراء غير معروف"})"},
      {"action path", "/api/admin/tenants/3", "{}", true, "", owner, 404, R"({"error": "إجراء غير معروف"})"},
      {"action path without an id", "/api/admin/tenants/", "{}", true, "", owner, 400,
       R"({"error": "معرف المؤسسة غير صحيح"})"},
      {"action path, no tenant", "/api/admin/tenants/9/x", "{}", true, "", owner, 404,
       R"({"error": "المؤسسة غير موجودة"})"},
      {"repair, no tenant", "/api/admin/tenants/9/repair", "{}", true, "", owner, 404,
       R"({"error": "المؤسسة غير موجودة"})"},
      {"repair, bad id", "/api/admin/tenants/x/repair", "{}", true, "", owner, 400,
       R"({"error": "معرف المؤسسة غير صحيح"})"},
      {"repair, 20-digit id", "/api/admin/tenants/12345678901234567890/repair", "{}", true, "", owner, 400,
       R"({"error": "معرف المؤسسة غير صحيح"})"},
      {"institution token on an owner route", "/api/admin/tenants", "{}", true, "", client, 401,
       R"({"error": "دخول المالك مطلوب"})"},
      {"owner token on an institution route", "/api/client/change-access-code", "{}", true, "", owner, 401,
       R"({"error": "الرجاء تسجيل الدخول"})"},
      {"anonymous with a bad id", "/api/admin/tenants/x/repair", "{}", true, "", "", 401,
       R"({"error": "دخول المالك مطلوب"})"},
      {"owner key change without a session", "/api/admin/change-owner-key", "{}", true, "", client, 401,
       R"({"error": "دخول المالك مطلوب"})"},
  };
  for (const Case& c : cases) {
    std::vector<Header> headers = {{"Host", "localhost"}};
    if (!c.token.empty()) headers.push_back({"Authorization", "Bearer " + c.token});
    if (c.with_length)
      headers.push_back({"Content-Length", c.length.empty() ? std::to_string(c.raw.size()) : c.length});
    Reply r = run(make("POST", c.path, headers, "127.0.0.1", c.raw));
    EXPECT_EQ(r.status(), c.status) << c.name;
    if (c.body.empty()) {
      EXPECT_EQ(reply_json(r)["ok"], true) << c.name << r.body();
      EXPECT_EQ(reply_json(r)["safeOnly"], true) << c.name;
    } else {
      EXPECT_EQ(r.body(), c.body) << c.name;
    }
  }
  EXPECT_EQ(repaired(), std::vector<std::int64_t>{3});
}

}  // namespace
}  // namespace tavek::http
