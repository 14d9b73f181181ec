// The sandbox profile save and request generation over real sockets: the gate, the normalisation
// and change test of the save, and the action frame's commit on success and on refusal and its
// rollback on an internal failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/json_text.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "tests/http/account_world.h"
#include "tests/http/raw_client.h"

namespace tavek::http {
namespace {

namespace fs = std::filesystem;
using tavek::testing::exchange;
using testing::AccountWorld;
using testing::LiveServer;

constexpr const char* kProfilePath = "/api/client/zatca/security/profile";
constexpr const char* kCsrPath = "/api/client/zatca/csr/generate";
// Tenant 1's number, 300000000000003, meets this rule; tenant 2 is given no number in the tests
// below and so meets the refusal.
constexpr const char* kVatMessage = "الرقم الضريبي يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3";

// Tenant 1 with a valid company, a session and a running server, plus a toolchain confined to the
// test directory. Requests go out as raw HTTP through call() and save(); profile(), changes() and
// the workspace then show what the server committed or left alone.
class EinvoiceRoutesOverSockets : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    // Keeps the local secret key inside the test directory and out of the account of whoever runs
    // the tests.
    platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
    fs::create_directories(dir_ / "bin");
    einvoice::ToolchainSettings s;
    // PATH holds only the test's own, still empty, bin directory, so the routes find a command
    // only when a test links it in there.
    s.env = {{"PATH", (dir_ / "bin").string()}, {"HOME", dir_.path().string()}};
    s.sdk_dir = dir_ / "ZATCA_SDK";
    s.system_jdk_dir = dir_ / "jvm";
    einvoice::set_toolchain_settings(s);
    plant_tenant(1, "TV-000001", "code-of-one");
    set_company(1, Json{{"name", "شركة الصيانة"}, {"vatNumber", "300000000000003"}});
    token_ = client_session(1);
    server_ = std::make_unique<LiveServer>();
  }
  void TearDown() override {
    // Stops the server before the settings it reads are withdrawn; both overrides are process-wide
    // and would otherwise reach the next test.
    server_.reset();
    einvoice::set_toolchain_settings(std::nullopt);
    platform::set_local_secret_key_dir(std::nullopt);
    AccountWorld::TearDown();
  }

  // Starts from empty data, so the tenant ends up with just the given company fields. Leaving out
  // "vatNumber" gives a tenant whose requests are refused.
  static void set_company(std::int64_t tenant, const Json& company) {
    store::Connection c = store::conn();
    Json data = store::empty_data("");
    data["company"] = company;
    store::persist_normalized_data(c, tenant, data);
    c.commit();
  }
  tavek::testing::RawReply call(const std::string& path, const Json& body, const std::string& token) {
    const std::string text = json::spaced(body);
    std::string request =
        "POST " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
    // An empty token leaves the header out altogether, which is how the tests ask without a
    // session.
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    // size() counts bytes, as Content-Length must, since the Arabic names take more bytes than
    // characters.
    request += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    return exchange(server_->port(), request);
  }
  tavek::testing::RawReply save(const Json& body) { return call(kProfilePath, body, token_); }

  // Opens a new connection on each call, so it sees committed rows only; the result is empty while
  // the tenant has no profile row.
  static std::optional<store::Row> profile(std::int64_t tenant = 1) {
    return store::conn().query_one("SELECT * FROM zatca_security_profiles WHERE tenant_id=?",
                                   Json::array({tenant}));
  }
  // Counts the change entries of all tenants. A save that alters nothing adds none, so the tests
  // compare this number before and after.
  static std::size_t changes() {
    return store::conn().query("SELECT id FROM audit WHERE action='zatca_profile_change'").size();
  }
  // The CSR, key and credential columns that a changed save empties. The test fills them with a
  // marker first, so that an unchanged save can be seen to keep each of them.
  static constexpr const char* kReset[] = {"csr_pem",
                                           "csr_base64",
                                           "csr_template",
                                           "csr_source",
                                           "private_key_protected",
                                           "compliance_request_id",
                                           "compliance_token",
                                           "compliance_secret",
                                           "production_token",
                                           "production_secret"};
  static void plant_credentials() {
    store::Connection c = store::conn();
    for (const char* column : kReset) {
      // A column name cannot be bound as a parameter, so it is joined into the statement; the
      // names come from the constant list above.
      c.execute(std::string("UPDATE zatca_security_profiles SET ") + column + "='x' WHERE tenant_id=1");
    }
    c.commit();
  }
  fs::path workspace() const { return server::config().ZATCA_SANDBOX_DIR / "tenant_1"; }

  static Json identity() {
    return {{"commonName", "TAVEK-TV-000001"},
            {"egsSerial", "1-TavekPro|2-v1.1.1-RC2.9.6|3-ABC"},
            {"organizationUnit", "Riyadh Branch"},
            {"organizationName", "شركة الصيانة"},
            {"country", "SA"},
            {"functionalityMap", "1100"},
            {"location", "Riyadh"},
            {"industry", "Maintenance and Field Services"}};
  }
  // Takes the base by value and overwrites or adds the given keys, so each test states only how
  // its body differs from identity().
  static Json with(Json base, const Json& more) {
    for (const auto& [k, v] : more.items()) base[k] = v;
    return base;
  }

  std::string token_;
  std::unique_ptr<LiveServer> server_;
};

TEST_F(EinvoiceRoutesOverSockets, ProfileSave) {
  EXPECT_EQ(call(kProfilePath, identity(), "").status, 401);
  // The gate comes before the service: an anonymous call does not even create the row of a first
  // use.
  EXPECT_FALSE(profile());

  // First save: the row is made from the defaults, and the body differs from them.
  auto first = save(with(identity(), {{"country", " sa "}, {"functionalityMap", 1100}}));
  ASSERT_EQ(first.status, 200) << first.raw;
  Json reply = json::parse(first.body);
  EXPECT_EQ(reply["ok"], true);
  // True although there were no credentials yet, because it reports that the values changed and
  // not that something was erased.
  EXPECT_EQ(reply["credentialsReset"], true);
  // " sa " was trimmed and put in capitals before storing. The functionality map was sent as the
  // number 1100 and accepted as well.
  EXPECT_EQ(reply["profile"]["country"], "SA");
  EXPECT_EQ(reply["profile"]["egsSerial"], "1-TavekPro|2-v1.1.1-RC2.9.6|3-ABC");
  EXPECT_EQ(reply["profile"].size(), 19u);
  EXPECT_EQ(changes(), 1u);
  EXPECT_EQ(audit_rows().back(),
            "tenant zatca_profile_change 1 تم تعديل بيانات EGS وإبطال بيانات CSR/CSID التجريبية السابقة");

  // The same values, also with blanks around them and the country absent: nothing is reset.
  plant_credentials();
  Json padded = identity();
  // "1100" becomes "  1100\n", for example. Values are compared after trimming, so this body must
  // count as identical.
  for (auto& [k, v] : padded.items()) v = "  " + v.get<std::string>() + "\n";
  padded.erase("country");
  for (const Json& body : {identity(), padded}) {
    auto same = save(body);
    ASSERT_EQ(same.status, 200) << same.raw;
    EXPECT_EQ(json::parse(same.body)["credentialsReset"], false);
  }
  // Still the one entry of the first save: neither of the two repeats was recorded as a change.
  EXPECT_EQ(changes(), 1u);
  for (const char* column : kReset) EXPECT_EQ(profile()->at(column), "x") << column;

  // A change of letter case is a change: credentials and the legacy key file go, other files stay.
  fs::create_directories(workspace());
  // Both files are planted to show that the reset removes one named file and does not clear the
  // workspace.
  files::atomic_write(workspace() / "private-key.pem", "legacy");
  files::atomic_write(workspace() / "compliance-csid.pem", "kept");
  auto cased = save(with(identity(), {{"commonName", "tavek-tv-000001"}}));
  ASSERT_EQ(cased.status, 200) << cased.raw;
  EXPECT_EQ(json::parse(cased.body)["credentialsReset"], true);
  EXPECT_EQ(changes(), 2u);
  // Kept as the reference for the refused save below, which must leave every column of it as it
  // is.
  const store::Row row = *profile();
  for (const char* column : {"csr_base64", "compliance_token", "production_secret"})
    EXPECT_EQ(row[column], "");
  EXPECT_EQ(row["common_name"], "tavek-tv-000001");
  EXPECT_FALSE(fs::exists(workspace() / "private-key.pem"));
  EXPECT_TRUE(fs::exists(workspace() / "compliance-csid.pem"));

  // Refusals join every failed check; nothing is stored.
  auto refused =
      save(with(identity(), {{"commonName", " "}, {"country", "SAU"}, {"functionalityMap", "0000"}}));
  // Three checks fail: the common name is blank once trimmed, "SAU" has three letters, and "0000"
  // has the right length but enables nothing. The messages are joined with an Arabic semicolon in
  // the order of the checks, the map before the country, and not in the order of the body.
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error"],
            "اسم وحدة الحل (Common Name) مطلوب؛ خريطة وظائف الفواتير يجب أن تكون 4 خانات 0/1 وليست 0000؛ "
            "رمز الدولة يجب أن يكون حرفين مثل SA");
  EXPECT_EQ(*profile(), row);
}

// The refusal commits the freshly made profile row but none of the submitted values. This differs
// from an internal failure, which takes the row back as well.
TEST_F(EinvoiceRoutesOverSockets, ProfileSaveNeedsAValidVatNumber) {
  plant_tenant(2, "TV-000002", "code-of-two");
  set_company(2, Json{{"name", "بدون رقم"}});
  auto refused = call(kProfilePath, with(identity(), {{"industry", "Other"}}), client_session(2));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error"], kVatMessage);
  // The row of the first use is kept, with its defaults.
  ASSERT_TRUE(profile(2));
  // The body asked for "Other"; the stored default shows that the check refused before the values
  // were written.
  EXPECT_EQ(profile(2)->at("industry"), "Maintenance and Field Services");
  EXPECT_EQ(changes(), 0u);
  // A workspace that did not exist is made, empty, by a changed save.
  auto saved = save(with(identity(), {{"industry", "Other"}}));
  ASSERT_EQ(saved.status, 200);
  EXPECT_TRUE(fs::is_directory(workspace()));
  // Saving prepares the directory only; no key or request file is written at this stage.
  EXPECT_TRUE(fs::is_empty(workspace()));
}

// Runs the same route through its outcomes in turn: no session, a refusal that commits, an
// internal failure that rolls back, and a success.
TEST_F(EinvoiceRoutesOverSockets, CsrGenerate) {
  EXPECT_EQ(call(kCsrPath, Json::object(), "").body, R"({"error": "الرجاء تسجيل الدخول"})");
  EXPECT_FALSE(profile());

  // Refused: the row of the first use is committed, nothing else.
  plant_tenant(2, "TV-000002", "code-of-two");
  auto refused = call(kCsrPath, Json::object(), client_session(2));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body)["error"], kVatMessage);
  ASSERT_TRUE(profile(2));
  // An empty column means that the row was made but no request was generated for it.
  EXPECT_EQ(profile(2)->at("csr_pem"), "");

  // An internal failure rolls back the whole call, the new row included.
  files::atomic_write(server::config().ZATCA_SANDBOX_DIR, "a file in the way");
  const auto openssl = platform::find_on_path("openssl");
  // The lookup above uses the test's own environment, while the route searches only the test's bin
  // directory, so the command has to be linked there to be found.
  if (openssl) fs::create_symlink(*openssl, dir_ / "bin" / "openssl");
  auto failed = call(kCsrPath, Json::object(), token_);
  if (openssl) {
    EXPECT_EQ(failed.status, 500) << failed.raw;
    // Tenant 1 had no profile before this call, so its absence shows that the new row was rolled
    // back too, unlike tenant 2's above.
    EXPECT_FALSE(profile());
  }
  // Clears the path so that the next call can create the directory.
  fs::remove(server::config().ZATCA_SANDBOX_DIR);
  // The skip comes this late so that the gate and the refusal are tested even on a machine without
  // the command.
  if (!openssl) GTEST_SKIP() << "needs the openssl command line";

  auto made = call(kCsrPath, Json::object(), token_);
  ASSERT_EQ(made.status, 200) << made.raw;
  const Json reply = json::parse(made.body);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(profile()->at("csr_base64"), reply["csrBase64"]);
  // Exactly one entry after two calls for this tenant: the failed one left no audit row behind.
  EXPECT_EQ(store::conn().query("SELECT id FROM audit WHERE action='zatca_csr' AND tenant_id=1").size(), 1u);
}

}  // namespace
}  // namespace tavek::http
