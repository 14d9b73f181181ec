// The legal acceptance and the mobile-access switch through the whole handler in memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/network/network_settings.h"
#include "server/technicians/mobile_access.h"
#include "tests/http/account_world.h"

namespace tavek::http {
namespace {

namespace fs = std::filesystem;
using testing::AccountWorld;

// Posts legal acceptances and mobile-access switches through the in-memory handler, then compares
// the reply with what is left in the tables, the audit and the settings files. The fixture plants
// two tenants and opens a session for tenant 1, and its static helpers read the stored side back
// after a request. In the legal test the table rows build on one another and the steps after the
// loop continue from the accepted row. In the mobile test the stored state is rebuilt before each
// table row, so those rows are independent.
constexpr const char* kOutdated = "تم تحديث النسخة القانونية. افتح السياسات ووافق على النسخة الحالية.";

class SettingsRoutes : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    plant_tenant(1, "TV-000001", "code-1111");
    plant_tenant(2, "TV-000002", "code-2222");
    token_ = client_session(1);
  }
  // Selects the whole row, so a caller can compare all its columns at once; no row gives nullopt,
  // which is how the refusals are checked.
  static std::optional<Json> legal_row(std::int64_t tenant) {
    return store::conn().query_one("SELECT * FROM legal_acceptances WHERE tenant_id=?",
                                   Json::array({tenant}));
  }
  // Keeps "no row" apart from a stored 0: a refused request must leave nullopt, while switching
  // off must leave 0.
  static std::optional<std::int64_t> switch_of(std::int64_t tenant) {
    auto row = store::conn().query_one("SELECT mobile_access_enabled FROM tenant_settings WHERE tenant_id=?",
                                       Json::array({tenant}));
    if (!row) return std::nullopt;
    return row->at("mobile_access_enabled").get<std::int64_t>();
  }
  // A missing file gives nullopt, which the callers treat as a state of its own and not as a
  // failure.
  static std::optional<Json> file_json(const fs::path& p) {
    std::optional<std::string> text = files::read(p);
    if (!text) return std::nullopt;
    return json::parse(*text);
  }
  // Fixed before any session is issued, so sessions and stamps follow it.
  clock::FixedClock clock_{1'800'000'000};
  std::string token_;
};

// The refused bodies come before the accepted one because each refusal also expects no acceptance
// row and an empty audit. The version has to match exactly as text: surrounding spaces are not
// trimmed, and the number 2026.09 is refused like an absent version.
TEST_F(SettingsRoutes, LegalAcceptance) {
  struct Case {
    const char* name;
    Json body;
    int status;
  } cases[] = {
      {"absent", Json::object(), 409},
      {"older version", {{"version", "2026.09-L1"}}, 409},
      {"spaces around", {{"version", " 2026.09-L2 "}}, 409},
      {"a number", {{"version", 2026.09}}, 409},
      {"current", {{"version", "2026.09-L2"}}, 200},
  };
  for (const Case& c : cases) {
    Reply r = post({"/api/client/legal/accept", c.body, token_});
    EXPECT_EQ(r.status(), c.status) << c.name;
    if (c.status == 409) {
      EXPECT_EQ(error_of(r), kOutdated) << c.name;
      EXPECT_FALSE(legal_row(1)) << c.name;
      EXPECT_TRUE(audit_rows().empty()) << c.name;
    }
  }
  // The clock stands still, so the time read here equals the one stamped during the request.
  const std::string first = server::now_iso();
  const std::optional<Json> row = legal_row(1);
  ASSERT_TRUE(row);
  // Comparing the serialized row also catches a column that is missing or added.
  EXPECT_EQ(json::spaced(*row), json::spaced(Json{{"tenant_id", 1},
                                                  {"legal_version", "2026.09-L2"},
                                                  {"accepted_at", first},
                                                  {"actor", "manager"},
                                                  {"policy_hash", server::legal_policy_hash()}}));
  // Five posts were made, yet one audit row is expected, since the four refusals write none.
  EXPECT_EQ(audit_rows(),
            (std::vector<std::string>{"tenant legal_acceptance 1 تم قبول السياسات القانونية 2026.09-L2"}));
  // The read route sees the acceptance as current.
  Reply legal =
      run(make("GET", "/api/client/legal", {{"Host", "localhost"}, {"Authorization", "Bearer " + token_}}));
  EXPECT_EQ(reply_json(legal)["accepted"], true) << legal.body();

  // Moves the clock an hour on so that the two acceptance times differ and a kept old stamp would
  // show.
  clock_.advance(3600);
  const std::string later = server::now_iso();
  Reply again = post({"/api/client/legal/accept", {{"version", "2026.09-L2"}}, token_});
  EXPECT_EQ(again.body(), json::spaced(Json{{"ok", true}, {"version", "2026.09-L2"}, {"acceptedAt", later}}));
  // Accepting the same version again renews the tenant's single row with the later time, while the
  // audit grows from one entry to two.
  EXPECT_EQ(store::conn().query_one("SELECT count(*) AS n FROM legal_acceptances")->at("n"), 1);
  EXPECT_EQ(legal_row(1)->at("accepted_at"), later);
  EXPECT_EQ(audit_rows().size(), 2u);

  // A session whose tenant row is gone meets the foreign key.
  Reply gone = post({"/api/client/legal/accept", {{"version", "2026.09-L2"}}, client_session(99)});
  EXPECT_EQ(gone.status(), 500);
  // Only the start of the message is compared, because a tracking number follows it.
  EXPECT_TRUE(text::starts_with(error_of(gone), "حدث خطأ داخلي. رقم التتبع: "));
  EXPECT_FALSE(legal_row(99));
  // Still the two earlier entries: the failed acceptance leaves no audit row behind.
  EXPECT_EQ(audit_rows().size(), 2u);
}

TEST_F(SettingsRoutes, MobileAccessSwitchAndPublicAddress) {
  // The audit text depends on whether a public address is in force after the request. A kept,
  // newly sent or environment address gives the internet wording, and without one the local
  // network wording is used.
  const std::string on_lan =
      "tenant mobile_access 1 تم تفعيل دخول المؤسسة والفنيين من الجوال عبر الشبكة المحلية";
  const std::string on_net = "tenant mobile_access 1 تم تفعيل دخول المؤسسة والفنيين من الجوال عبر الإنترنت";
  const std::string off = "tenant mobile_access 1 تم إيقاف دخول المؤسسة والفنيين من الجوال";
  const std::string env_refusal = "الرابط الخارجي مضبوط من TAVEK_PUBLIC_URL ولا يمكن تغييره من الواجهة";
  // Leaving publicUrl out keeps the stored address, while sending it as "" or null clears it. A
  // cleared address leaves a file holding "", which differs from having no file. The enabled value
  // goes by truthiness, so the text "false" switches on and 0 switches off.
  struct Case {
    const char* name;
    bool env = false;              // TAVEK_PUBLIC_URL set
    const char* stored = nullptr;  // the address in the file before
    bool other_on = false;         // tenant 2's switch
    Json body;
    int status;
    std::optional<std::int64_t> switched;  // tenant 1's row after
    std::optional<std::string> file_url;   // the file's publicUrl after (none: no file)
    std::string audit;                     // "" none
    std::string error = "";
  } cases[] = {
      {"on, no address", false, nullptr, false, {{"enabled", true}}, 200, 1, std::nullopt, on_lan},
      {"on, address kept",
       false,
       "https://kept.example.com",
       false,
       {{"enabled", true}},
       200,
       1,
       "https://kept.example.com",
       on_net},
      {"on, portal address",
       false,
       nullptr,
       false,
       {{"enabled", true}, {"publicUrl", "https://Portal.Example.com/technician/"}},
       200,
       1,
       "https://portal.example.com",
       on_net},
      {"text false is on, address cleared",
       false,
       "https://kept.example.com",
       false,
       {{"enabled", "false"}, {"publicUrl", ""}},
       200,
       1,
       "",
       on_lan},
      {"off, null clears",
       false,
       "https://kept.example.com",
       false,
       {{"enabled", false}, {"publicUrl", nullptr}},
       200,
       0,
       "",
       off},
      {"absent is off, another tenant on", false, nullptr, true, Json::object(), 200, 0, std::nullopt, off},
      {"environment, no address", true, nullptr, false, {{"enabled", true}}, 200, 1, std::nullopt, on_net},
      {"environment, off", true, nullptr, false, {{"enabled", 0}}, 200, 0, std::nullopt, off},
      {"environment, any address",
       true,
       nullptr,
       false,
       {{"enabled", true}, {"publicUrl", ""}},
       400,
       std::nullopt,
       std::nullopt,
       "",
       env_refusal},
      {"http",
       false,
       "https://kept.example.com",
       false,
       {{"enabled", true}, {"publicUrl", "http://portal.example.com"}},
       400,
       std::nullopt,
       "https://kept.example.com",
       "",
       "الرابط الخارجي يجب أن يبدأ بـ https:// ويحتوي على اسم نطاق صالح"},
      {"another path",
       false,
       nullptr,
       false,
       {{"enabled", true}, {"publicUrl", "https://portal.example.com/admin"}},
       400,
       std::nullopt,
       std::nullopt,
       "",
       "استخدم اسم النطاق فقط أو رابط /technician"},
      {"credentials",
       false,
       nullptr,
       false,
       {{"enabled", true}, {"publicUrl", "https://user:pw@portal.example.com"}},
       400,
       std::nullopt,
       std::nullopt,
       "",
       "الرابط الخارجي لا يقبل بيانات دخول أو معاملات أو جزء #"},
  };
  for (const Case& c : cases) {
    // A fresh installation state for each row.
    {
      // The block ends this connection before the request runs, and the commit makes the deletions
      // visible to other connections. The tenants themselves stay.
      store::Connection db = store::conn();
      db.execute("DELETE FROM tenant_settings");
      db.execute("DELETE FROM audit");
      db.commit();
    }
    // Has to come before the session and the file paths below, since both depend on the
    // configuration in force.
    configure(c.env ? platform::Environment{{"TAVEK_PUBLIC_URL", "https://env.example.com"}}
                    : platform::Environment{});
    token_ = client_session(1);  // a new configuration starts without sessions
    // Removing a file that does not exist is no error, so the first row needs no special case.
    fs::remove(cfg().REMOTE_ACCESS_FILE);
    fs::remove(cfg().MOBILE_ACCESS_FILE);
    if (c.stored) network::set_configured_public_url(c.stored);
    if (c.other_on) network::set_mobile_access(2, true);
    // Read after the other tenant's switch is set, so that the request alone lies between this
    // reading and the later one.
    const std::optional<Json> cache_before = file_json(cfg().MOBILE_ACCESS_FILE);

    Reply r = post({"/api/client/mobile-access", c.body, token_});
    // A wrong status ends the test here, because the checks below assume the outcome the row
    // names.
    ASSERT_EQ(r.status(), c.status) << c.name << " " << r.body();
    EXPECT_EQ(switch_of(1), c.switched) << c.name;
    const std::optional<Json> file = file_json(cfg().REMOTE_ACCESS_FILE);
    // Compares optionals so that no file and an empty address stay distinct: "off, null clears"
    // expects "", while "absent is off" expects no file.
    EXPECT_EQ(file ? std::optional<std::string>((*file)["publicUrl"].get<std::string>()) : std::nullopt,
              c.file_url)
        << c.name;
    // The whole list is compared, so a refusal must write nothing and a success exactly one entry.
    EXPECT_EQ(audit_rows(), c.audit.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.audit})
        << c.name;
    const std::optional<Json> cache = file_json(cfg().MOBILE_ACCESS_FILE);
    if (c.status == 200) {
      ASSERT_TRUE(cache) << c.name;
      // The file's flag covers the installation, not one tenant. With tenant 1 at 0 and tenant 2
      // on, 0 == 1 is false but other_on is true, so the flag must stay true.
      EXPECT_EQ((*cache)["enabled"], *c.switched == 1 || c.other_on) << c.name;
      // The reply must equal the information computed afresh from the state the request left.
      EXPECT_EQ(r.body(), json::spaced(technicians::mobile_access_info(1))) << c.name;
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.name;
      // A refusal must neither create nor remove the file.
      EXPECT_EQ(cache.has_value(), cache_before.has_value()) << c.name;
    }
  }
  // The shown root of a stored portal address.
  configure({});
  token_ = client_session(1);
  ASSERT_EQ(post({"/api/client/mobile-access",
                  {{"enabled", true}, {"publicUrl", "https://Portal.Example.com/technician/"}},
                  token_})
                .status(),
            200);
  // The second post sends no address, so the root in its reply comes from the stored one, with the
  // host in lower case and the /technician/ path dropped.
  EXPECT_EQ(reply_json(post({"/api/client/mobile-access", {{"enabled", true}}, token_}))["publicRoot"],
            "https://portal.example.com");

  // A session whose tenant row is gone.
  Reply gone = post({"/api/client/mobile-access", {{"enabled", true}}, client_session(99)});
  EXPECT_EQ(gone.status(), 404);
  EXPECT_EQ(gone.body(), R"({"error": "المؤسسة غير موجودة"})");
  EXPECT_FALSE(switch_of(99));
}

}  // namespace
}  // namespace tavek::http
