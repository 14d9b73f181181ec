// The compliance credential request through its route over real sockets, against the authority
// stand-in over HTTPS with the test CA, on a request made by the real openssl.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json_text.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "server/einvoice/credentials/certificates.h"
#include "server/einvoice/credentials/csr_generation.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"
#include "tests/http/account_world.h"
#include "tests/http/raw_client.h"
#include "tests/support/fake_authority.h"
#include "tests/support/test_ca.h"

namespace tavek::http {
namespace {

namespace fs = std::filesystem;
using tavek::testing::FakeAuthority;
using testing::AccountWorld;
using testing::LiveServer;

constexpr std::int64_t kTenant = 1;
constexpr const char* kRoute = "/api/client/zatca/compliance-csid";
// The refusal texts are compared with the whole error field of the reply, so a changed word or
// full stop in the route's wording fails these tests.
const char* const kMessage1 =
    "CSR الحالي ليس من مسار Developer Sandbox المعتمد. اضغط توليد CSR في RC2.9.6 ثم أعد الطلب.";
const char* const kMessage2 = "ولّد CSR من شاشة ZATCA Sandbox أولًا";
const char* const kMessage3 = "أدخل OTP صالحًا من Developer Sandbox";
const char* const kMessage6 = "استجابة Sandbox لم تتضمن Compliance CSID/Secret";
// The wording for HTTP 400 is split around the place where the authority's own message goes, so a
// test joins head, expected message and tail. The status is part of the head, which is why the 503
// case spells out a text of its own.
const std::string kMessage4Head = "رفض Developer Sandbox طلب Compliance CSID (HTTP 400): ";
const std::string kMessage4Tail =
    ". تحقق من OTP الصحيح في Swagger (مثال Valid الموثق: 904716). RC2.9.6 يرسل Base64 للـPEM الكامل الناتج "
    "من "
    "OpenSSL وفق مسار ZATCA الموثق.";

class ComplianceOverSockets : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    // A skip leaves SetUp at once and the test body is not run, but TearDown still is, so it has
    // to cope with a server_ that was never made. Past this line openssl is known to be on the
    // path, and start() dereferences the lookup on that ground.
    if (!platform::find_on_path("openssl")) GTEST_SKIP() << "openssl is not installed";
    // Protected values are made and read with a key folder under the test's own directory. It is
    // set before the first value is sealed, and TearDown withdraws it.
    platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
    // The number planted here returns in the issued certificate, whose common name is expected to
    // be TAVEK-TV-000001.
    plant_tenant(kTenant, "TV-000001", "code-1111");
    store::Connection c = store::conn();
    Json data = store::empty_data("");
    data["company"] = Json{{"name", "شركة الصيانة"}, {"vatNumber", "300000000000003"}};
    store::persist_normalized_data(c, kTenant, data);
    c.commit();
  }
  void TearDown() override {
    server_.reset();
    einvoice::set_toolchain_settings(std::nullopt);
    platform::set_local_secret_key_dir(std::nullopt);
    AccountWorld::TearDown();
  }

  // The authority stand-in with the scripted answers, the server pointed at it and listening.
  void start(Json scenario = Json::object(), std::string base = {}) {
    FakeAuthority::Options o;
    o.scenario = std::move(scenario);
    fake_ = std::make_unique<FakeAuthority>(o);
    configure({{"TAVEK_ZATCA_SANDBOX_BASE", base.empty() ? fake_->url() : base},
               {"TAVEK_ZATCA_CA_FILE", tavek::testing::TestCa::shared().ca_file.string()}});
    fs::create_directories(bin());
    // The tool path holds this one folder, so openssl is found through the link and not through
    // the machine's own path. Making a link that already exists throws, so start() can be called
    // once in a test.
    fs::create_symlink(*platform::find_on_path("openssl"), bin() / "openssl");
    einvoice::ToolchainSettings s;
    s.env = {{"PATH", bin().string()}, {"HOME", (dir_ / "home").string()}};
    s.sdk_dir = cfg().ZATCA_SDK_DIR;
    // No helper here creates this folder, so a JDK installed on the machine does not enter the
    // test through it.
    s.system_jdk_dir = dir_ / "jvm";
    einvoice::set_toolchain_settings(s);
    server_ = std::make_unique<LiveServer>();
  }
  fs::path bin() const { return dir_ / "bin"; }
  // A fake SDK tree in the program's SDK folder, with its certificate folder.
  fs::path fake_sdk() {
    const fs::path v = cfg().ZATCA_SDK_DIR / "zatca-einvoicing-sdk-238";
    fs::create_directories(v / "Apps");
    // The script has nothing after its first line, so it exits with zero if it is run. The
    // executable mode makes it pass for a real tool.
    files::write_in_place(v / "Apps" / "fatoora", "#!/bin/sh\n", 0755);
    fs::create_directories(v / "Data" / "Certificate");
    return v / "Data" / "Certificate";
  }
  // The request is made by a direct call under the store's lock, not through a route, so the
  // exchange under test is the one that post() makes.
  void generate_csr() {
    store::locked_section([](store::LockedConnection& c) { einvoice::zatca_generate_csr(c, kTenant); });
  }
  // The row is dereferenced unchecked, so it must exist: call generate_csr() or set_columns()
  // first. A new connection is opened for every read, so what it shows has been committed by the
  // route.
  store::Row profile() {
    return *store::conn().query_one("SELECT * FROM zatca_security_profiles WHERE tenant_id=?",
                                    Json::array({kTenant}));
  }
  void set_columns(const Json& values) {
    store::Connection c = store::conn();
    // The refusal test deletes the row, calls this with no values and then reads the row back, so
    // this call is relied on to put it there.
    einvoice::zatca_profile_row(c, kTenant);
    for (const auto& [k, v] : values.items()) {
      // A column name cannot be a bound parameter, so the key is joined into the statement and
      // must be a real column of the table. The value is bound.
      c.execute("UPDATE zatca_security_profiles SET " + k + "=? WHERE tenant_id=?",
                Json::array({v, kTenant}));
    }
    c.commit();
  }
  static std::string sealed(const std::string& v) { return platform::protect_local_secret(Json(v)); }

  tavek::testing::RawReply post(const Json& body, bool signed_in = true) {
    const std::string text = json::spaced(body);
    std::string request =
        std::string("POST ") + kRoute + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
    if (signed_in) request += "Authorization: Bearer " + client_session(kTenant) + "\r\n";
    // The length is counted in bytes of the serialised text, which is what the header needs even
    // when the body holds characters of several bytes.
    request += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    return tavek::testing::exchange(server_->port(), request);
  }
  static std::string error(const tavek::testing::RawReply& r) {
    // A reply without an error key reads as an empty string, so the comparison in the test fails
    // with both texts shown instead of throwing.
    return json::parse(r.body).value("error", std::string());
  }
  static std::vector<std::string> compliance_audits() {
    std::vector<std::string> out;
    for (const auto& a : audit_rows()) {
      if (a.find("zatca_compliance_csid") != std::string::npos) out.push_back(a);
    }
    return out;
  }
  // A certificate token in the authority's shape, for scripted answers.
  static std::string ca_token() {
    // The CA's own certificate file serves as the token: its PEM text is encoded in Base64 once
    // more. It does not belong to the tenant's request, which is enough for tests that look at the
    // handling of the answer.
    return encoding::base64_encode(files::read(tavek::testing::TestCa::shared().ca_file).value_or(""));
  }

  std::unique_ptr<FakeAuthority> fake_;
  std::unique_ptr<LiveServer> server_;
};

TEST_F(ComplianceOverSockets, WithoutASessionNothingIsCalled) {
  start();
  // With a usable request in place, the missing session is the one reason left for the refusal.
  generate_csr();
  const auto r = post(Json{{"otp", "123456"}}, false);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error": "الرجاء تسجيل الدخول"})");
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(ComplianceOverSockets, IssuesStoresProtectedAndInstallsTheCertificate) {
  start();
  const fs::path cert_folder = fake_sdk();
  generate_csr();
  // Both values are sealed once and kept, because the later comparison is on the stored text. It
  // shows that obtaining the compliance pair leaves the production pair untouched.
  const std::string prod_token = sealed("production-token"), prod_secret = sealed("production-secret");
  set_columns({{"production_token", prod_token}, {"production_secret", prod_secret}});

  // Arabic-Indic digits with a hyphen are sent on purpose: the header seen by the authority below
  // must be plain 123456.
  const auto r = post(Json{{"otp", "١٢٣-٤٥٦"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  const Json reply = json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  // The keys are compared as a list, so their order in the reply counts as well as their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "requestId", "dispositionMessage", "sandbox",
                                            "certificatePath", "sdkMaterialInstalled", "sdkCertificateFolder",
                                            "privateKeyTemporarilyInstalled"}));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["requestId"], "1234567890001");
  EXPECT_EQ(reply["dispositionMessage"], "ISSUED");
  EXPECT_EQ(reply["sandbox"], true);
  EXPECT_EQ(reply["sdkMaterialInstalled"], true);
  EXPECT_EQ(reply["sdkCertificateFolder"], cert_folder.string());
  EXPECT_EQ(reply["privateKeyTemporarilyInstalled"], false);

  const auto log = fake_->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], "/compliance");
  // Comparing the whole list also proves that the header was sent once. No Authorization header
  // goes with it, since this call is what obtains the credential.
  EXPECT_EQ(FakeAuthority::header_values(log[0], "OTP"), std::vector<std::string>{"123456"});
  EXPECT_TRUE(FakeAuthority::header_values(log[0], "Authorization").empty());
  const store::Row row = profile();
  std::string csr = row["csr_base64"].get<std::string>();
  // The stored Base64 may be broken into lines, while the body must carry it as one unbroken
  // string. Comparing the whole object also rules out extra keys.
  std::erase_if(csr, [](char ch) { return ch == '\n' || ch == '\r' || ch == ' '; });
  EXPECT_EQ(json::parse(log[0]["body"].get<std::string>()), (Json{{"csr", csr}}));

  const std::string token = platform::unprotect_local_secret(row["compliance_token"]);
  const std::string secret = platform::unprotect_local_secret(row["compliance_secret"]);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The prefix marks the value as stored in protected form.
  EXPECT_EQ(row["compliance_token"].get<std::string>().rfind("DPAPI:", 0), 0u);
  EXPECT_EQ(row["compliance_secret"].get<std::string>().rfind("DPAPI:", 0), 0u);
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(secret.rfind("fake-secret-", 0), 0u);
  EXPECT_EQ(row["compliance_request_id"], "1234567890001");
  EXPECT_EQ(row["production_token"], prod_token);
  EXPECT_EQ(row["production_secret"], prod_secret);
  EXPECT_EQ(compliance_audits(),
            std::vector<std::string>{"tenant zatca_compliance_csid 1 تم الحصول على Compliance CSID تجريبي — "
                                     "Request ID 1234567890001"});

  platform::RunOptions x;
  // The real openssl reads the file named in the reply, which checks both the path and the PEM
  // without the program's own reader. Its error output is merged in, so a failure shows the cause.
  x.argv = {"openssl", "x509", "-noout", "-subject", "-in", reply["certificatePath"].get<std::string>()};
  x.merge_output = true;
  const auto shown = platform::run(x);
  EXPECT_TRUE(shown.ok()) << shown.out;
  EXPECT_NE(shown.out.find("CN = TAVEK-TV-000001"), std::string::npos) << shown.out;
  EXPECT_EQ(einvoice::zatca_certificate_identity_from_token(token).commonName, "TAVEK-TV-000001");
  const std::string body = files::read(cert_folder / "cert.pem").value_or("");
  EXPECT_FALSE(body.empty());
  // The copy in the SDK folder must be the bare Base64 body: no line breaks, spaces or hyphens,
  // and hence no BEGIN and END lines.
  EXPECT_EQ(body.find_first_of("\n -"), std::string::npos);

  // The raw reply, the error log and the audit rows are joined and searched for both plain values.
  // An empty token could not slip through, because an empty string is found at position 0.
  std::string everything = r.raw + files::read(cfg().ERROR_LOG).value_or("");
  for (const auto& a : audit_rows()) everything += a;
  EXPECT_EQ(everything.find(token), std::string::npos);
  EXPECT_EQ(everything.find(secret), std::string::npos);
}

TEST_F(ComplianceOverSockets, RefusalsInCheckOrderSendAndStoreNothing) {
  start();
  struct Case {
    const char* name;
    Json columns;  // set on the profile (after a real request when csr is true)
    bool csr;
    Json body;
    const char* message;
  };
  // The first case breaks two rules at once, no request and a three-digit OTP, and must get the
  // message about the request, which fixes the order of the checks. The case with a credential but
  // no request passes that check and stops at the second. The OTP lengths tried, 3 and 11, lie on
  // either side of what is accepted.
  const Case cases[] = {
      {"no credential and no request", Json::object(), false, Json{{"otp", "123"}}, kMessage1},
      {"a request without the sandbox template",
       {{"csr_template", ""}},
       true,
       Json{{"otp", "123456"}},
       kMessage1},
      {"a request from another source",
       {{"csr_source", "elsewhere"}},
       true,
       Json{{"otp", "123456"}},
       kMessage1},
      {"a credential but no request",
       {{"compliance_token", sealed("t")}, {"compliance_secret", sealed("s")}, {"csr_base64", ""}},
       false,
       Json{{"otp", "123456"}},
       kMessage2},
      {"three digits", Json::object(), true, Json{{"otp", "123"}}, kMessage3},
      {"eleven digits", Json::object(), true, Json{{"otp", "12345678901"}}, kMessage3},
      {"no otp", Json::object(), true, Json::object(), kMessage3},
  };
  for (const auto& c : cases) {
    {
      // Every case starts without a profile row, so columns set by the one before cannot decide
      // the outcome. The inner block closes this connection before the request is generated.
      store::Connection db = store::conn();
      db.execute("DELETE FROM zatca_security_profiles");
      db.commit();
    }
    if (c.csr) generate_csr();
    // The columns go on after generation, so they overwrite a real request, and before the
    // snapshot, so the comparison below sees the route's changes alone.
    set_columns(c.columns);
    const store::Row before = profile();
    const auto r = post(c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(error(r), c.message) << c.name;
    EXPECT_EQ(profile(), before) << c.name;
  }
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(compliance_audits().empty());
}

TEST_F(ComplianceOverSockets, TheAuthoritysAnswersAndItsAbsence) {
  const std::string long_message(600, 'x');
  // The answers are used one per call in this order, so the five posts below must match the list.
  // A repeated attempt inside the route would shift all later answers.
  start(
      Json{{"/compliance",
            Json::array({
                {{"status", 400}, {"json", {{"message", long_message}}}},
                {{"status", 400}, {"json", {{"code", "E1"}}}},
                {{"status", 503}, {"json", {{"error", "maintenance"}}}},
                {{"status", 200}, {"json", {{"binarySecurityToken", ca_token()}, {"requestID", 5}}}},
                {{"status", 201},
                 {"json", {{"binarySecurityToken", ca_token()}, {"secret", "s-201"}, {"requestId", "R-9"}}}},
            })}});
  const fs::path cert_folder = fake_sdk();
  generate_csr();
  const store::Row before = profile();
  const Json otp = {{"otp", "904716"}};
  // The 600 characters come back cut to 500. An answer without a message is shown as its whole
  // JSON text, the 503 uses its error field, and a 200 without a secret is refused although it
  // brings a token.
  const std::string expected[] = {
      kMessage4Head + std::string(500, 'x') + kMessage4Tail,
      kMessage4Head + "{\"code\": \"E1\"}" + kMessage4Tail,
      "رفض Sandbox طلب Compliance CSID (HTTP 503): maintenance",
      kMessage6,
  };
  for (const auto& message : expected) {
    const auto r = post(otp);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error(r), message);
    // For the answer with a token but no secret, this shows that half a credential is not stored.
    EXPECT_EQ(profile(), before);
  }
  EXPECT_FALSE(fs::exists(cert_folder / "cert.pem"));
  EXPECT_TRUE(compliance_audits().empty());

  // Status 201 counts as success too. The answer spells its key requestId and has no disposition
  // message, yet the reply carries R-9 and ISSUED.
  const auto ok = post(otp);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(json::parse(ok.body)["requestId"], "R-9");
  EXPECT_EQ(json::parse(ok.body)["dispositionMessage"], "ISSUED");
  EXPECT_EQ(profile()["compliance_request_id"], "R-9");
  EXPECT_EQ(fake_->requests().size(), 5u);
}

TEST_F(ComplianceOverSockets, AnAuthorityThatCannotBeReachedIsTheConnectionError) {
  // Nothing is expected to listen on this local port, so the connection fails at once without
  // leaving the machine.
  start(Json::object(), "https://127.0.0.1:1");
  generate_csr();
  const store::Row before = profile();
  const auto r = post(Json{{"otp", "123456"}});
  EXPECT_EQ(r.status, 400);
  // The prefix alone is compared, because what follows describes the transport failure and may
  // differ between systems.
  EXPECT_EQ(error(r).rfind("تعذر الاتصال ببيئة ZATCA Sandbox: ", 0), 0u) << r.body;
  EXPECT_EQ(profile(), before);
}

}  // namespace
}  // namespace tavek::http
