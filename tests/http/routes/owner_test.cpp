// The POST table as callers meet it (body first, gates, ids, the 404s) and the owner's tenant
// accounts: creation, the safe repair and the action path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "platform/local_secret.h"
#include "server/recovery/safe_repair.h"
#include "server/security/secrets.h"
#include "server/store/audit.h"
#include "server/store/tenant_data.h"
#include "tests/http/account_world.h"
#include "tests/support/lock_probe.h"

namespace tavek::http {
namespace {

using testing::AccountWorld;

class PostRoutes : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    owner = owner_session();
    platform::set_local_secret_key_dir(key_dir());
    recovery::detail::safe_repair_hooks().before_first_backup = [this](store::Connection&) {
      repair_saw_lock_free = tavek::testing::lock_free_elsewhere();
    };
  }
  void TearDown() override {
    recovery::detail::safe_repair_hooks() = {};
    platform::set_local_secret_key_dir(std::nullopt);
    AccountWorld::TearDown();
  }
  std::filesystem::path key_dir() const { return dir_ / "user-config" / "tavekpro"; }
  // The tenants the safe repair has run for, by its audit rows.
  static std::vector<std::int64_t> repaired() {
    std::vector<std::int64_t> out;
    for (const auto& row :
         store::conn().query("SELECT tenant_id FROM audit WHERE action='safe_repair' ORDER BY id"))
      out.push_back(row.at("tenant_id").get<std::int64_t>());
    return out;
  }

  Json create(const Json& body, int status = 200) {
    Reply r = post({"/api/admin/tenants", body, owner});
    EXPECT_EQ(r.status(), status) << r.body();
    return reply_json(r);
  }
  static Json valid_body() {
    return Json{{"name", "مؤسسة النور"}, {"phone", "0551234567"}, {"accessCode", "secret12"}};
  }
  static std::int64_t count(const char* table) {
    return store::conn()
        .query_one(std::string("SELECT count(*) AS n FROM ") + table)
        ->at("n")
        .get<std::int64_t>();
  }

  std::string owner;
  bool repair_saw_lock_free = true;
};

TEST_F(PostRoutes, FrameAnswers) {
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
  EXPECT_FALSE(repair_saw_lock_free);
}

TEST_F(PostRoutes, RepairValueErrorRollsItsWritesBack) {
  // A plain credential the repair must protect, with a key folder open to others: the repair has
  // written its first backup when the protection fails.
  plant_tenant(4, "TV-000004", "code44", false);
  {
    store::Connection c = store::conn();
    c.execute(
        "INSERT INTO zatca_security_profiles(tenant_id,compliance_secret,updated_at) VALUES(4,'plain','')");
    c.commit();
  }
  std::filesystem::create_directories(key_dir());
  ASSERT_EQ(::chmod(key_dir().c_str(), 0755), 0);
  const Json before = store::conn().query_one("SELECT * FROM tenants WHERE id=4").value();
  Reply r = post({"/api/admin/tenants/4/repair", Json::object(), owner});
  EXPECT_EQ(r.status(), 400);
  EXPECT_TRUE(text::starts_with(error_of(r), "تعذر حماية بيانات اعتماد ZATCA محليًا عبر Windows DPAPI: "))
      << r.body();
  EXPECT_TRUE(audit_rows().empty());
  EXPECT_EQ(count("server_backups"), 0);
  EXPECT_EQ(store::conn().query_one("SELECT * FROM tenants WHERE id=4").value(), before);
  ::chmod(key_dir().c_str(), 0700);
}

TEST_F(PostRoutes, FirstTenantAndTheNextId) {
  Json out = create(valid_body());
  const Json& t = out["tenant"];
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(t["id"], 1);
  EXPECT_EQ(t["tenantCode"], "TV-000001");
  EXPECT_EQ(t["hasAccessCode"], true);
  EXPECT_EQ(t["phone"], "0551234567");
  EXPECT_EQ(t["entityType"], "مؤسسة");
  EXPECT_EQ(t["crNumber"], "");
  EXPECT_FALSE(t.contains("access_code"));
  EXPECT_EQ(out.dump().find("pbkdf2"), std::string::npos);
  EXPECT_EQ(out.dump().find("secret12"), std::string::npos);
  store::Connection c = store::conn();
  const store::TenantDocument doc = store::load_normalized_data(c, 1);
  EXPECT_EQ(doc.revision, 1);
  EXPECT_EQ(doc.data["company"]["name"], "مؤسسة النور");
  EXPECT_EQ(doc.data["company"]["phone"], "0551234567");
  EXPECT_EQ(doc.data["events"].size(), 1u);
  EXPECT_EQ(audit_rows(), std::vector<std::string>{
                              "owner tenant_create 1 تمت إضافة المؤسسة مؤسسة النور بالمعرف TV-000001"});
  const std::string stored =
      c.query_one("SELECT access_code FROM tenants WHERE id=1")->at("access_code").get<std::string>();
  EXPECT_TRUE(security::verify_secret("secret12", stored));

  plant_tenant(2, "TV-000002", "x");
  plant_tenant(5, "TV-000005", "x");
  EXPECT_EQ(create(valid_body())["tenant"]["tenantCode"], "TV-000006");
}

TEST_F(PostRoutes, CreationFields) {
  const std::string long_name(200, 'n');
  const std::string long_activity = std::string(119, 'a') + " b";
  struct Case {
    const char* name;
    Json changes;             // members replacing those of the valid body (null removes one)
    std::string error;        // "" when accepted
    const char* column = "";  // the stored column to look at
    Json stored = nullptr;
  } cases[] = {
      {"spaces-only name", {{"name", "   "}}, "اسم المؤسسة مطلوب"},
      {"name null", {{"name", nullptr}}, "اسم المؤسسة مطلوب"},
      {"long name cut", {{"name", long_name}}, "", "name", std::string(180, 'n')},
      {"numeric name", {{"name", 42}}, "", "name", "42"},
      {"long CR cut", {{"crNumber", std::string(100, '7')}}, "", "cr_number", std::string(80, '7')},
      {"Arabic-Indic phone", {{"phone", "٠٥٥١٢٣٤٥٦٧"}}, "", "phone", "0551234567"},
      {"phone with a country prefix",
       {{"phone", "+966551234567"}},
       "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx"},
      {"phone with inner spaces",
       {{"phone", "055 123 4567"}},
       "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx"},
      {"nine digits", {{"phone", "055123456"}}, "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx"},
      {"no phone", {{"phone", nullptr}}, "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx"},
      {"phone as zero", {{"phone", 0}}, "رقم جوال الجهة يجب أن يكون 10 أرقام بالصيغة 05xxxxxxxx"},
      {"no entity type", {{"entityType", nullptr}}, "", "entity_type", "مؤسسة"},
      {"entity type with spaces", {{"entityType", " شركة "}}, "", "entity_type", "شركة"},
      {"other entity type", {{"entityType", "نادي"}}, "", "entity_type", "أخرى"},
      {"spaces-only entity type", {{"entityType", "   "}}, "", "entity_type", "أخرى"},
      {"activity runs", {{"activity", " صيانة\t\nتكييف  "}}, "", "activity", "صيانة تكييف"},
      {"long activity, no trailing space",
       {{"activity", long_activity}},
       "",
       "activity",
       std::string(119, 'a')},
      {"spaces-only code", {{"accessCode", "   "}}, "أنشئ رمز دخول خاص بالمؤسسة قبل حفظها"},
      {"no code", {{"accessCode", nullptr}}, "أنشئ رمز دخول خاص بالمؤسسة قبل حفظها"},
      {"five characters", {{"accessCode", "12345"}}, "رمز دخول المؤسسة يجب أن يكون من 6 إلى 64 خانة"},
      {"six characters", {{"accessCode", "123456"}}, ""},
      {"64 characters", {{"accessCode", std::string(64, 'k')}}, ""},
      {"65 characters",
       {{"accessCode", std::string(65, 'k')}},
       "رمز دخول المؤسسة يجب أن يكون من 6 إلى 64 خانة"},
      {"name checked first", {{"name", ""}, {"phone", "1"}, {"accessCode", ""}}, "اسم المؤسسة مطلوب"},
  };
  std::int64_t next = 1;
  for (const Case& c : cases) {
    Json body = valid_body();
    for (const auto& [k, v] : c.changes.items()) {
      if (v.is_null()) {
        body.erase(k);
      } else {
        body[k] = v;
      }
    }
    Reply r = post({"/api/admin/tenants", body, owner});
    if (!c.error.empty()) {
      EXPECT_EQ(r.status(), 400) << c.name;
      EXPECT_EQ(error_of(r), c.error) << c.name;
      EXPECT_EQ(count("tenants"), next - 1) << c.name;
      continue;
    }
    ASSERT_EQ(r.status(), 200) << c.name << r.body();
    if (*c.column) {
      Json row = *store::conn().query_one("SELECT * FROM tenants WHERE id=?", Json::array({next}));
      EXPECT_EQ(row[c.column], c.stored) << c.name;
    }
    ++next;
  }
  // Arabic-Indic digits in the code are hashed as ASCII digits.
  Json body = valid_body();
  body["accessCode"] = "٩٨٧٦٥٤";
  const std::int64_t id = create(body)["tenant"]["id"].get<std::int64_t>();
  const std::string stored = store::conn()
                                 .query_one("SELECT access_code FROM tenants WHERE id=?", Json::array({id}))
                                 ->at("access_code")
                                 .get<std::string>();
  EXPECT_TRUE(security::verify_secret("987654", stored));
}

TEST_F(PostRoutes, ParallelCreationsGetDistinctIds) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Json body = valid_body();
      body["name"] = "مؤسسة " + std::to_string(i);
      if (post({"/api/admin/tenants", body, owner}).status() == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  std::set<std::int64_t> ids;
  for (const auto& row : store::conn().query("SELECT id FROM tenants"))
    ids.insert(row["id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::set<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(PostRoutes, CodeClashStoresNothingAndFreesTheLock) {
  plant_tenant(1, "TV-000002", "x");  // a code that does not follow its id
  const std::int64_t tenants = count("tenants");
  Reply r = post({"/api/admin/tenants", valid_body(), owner});
  EXPECT_EQ(r.status(), 500);
  EXPECT_TRUE(text::starts_with(error_of(r), "حدث خطأ داخلي. رقم التتبع: "));
  EXPECT_EQ(count("tenants"), tenants);
  EXPECT_EQ(count("tenant_meta"), 0);
  EXPECT_EQ(count("audit"), 0);
  bool free = false;
  std::thread([&] {
    free = server::lock().try_lock();
    if (free) server::lock().unlock();
  }).join();
  EXPECT_TRUE(free);
}

}  // namespace
}  // namespace tavek::http
