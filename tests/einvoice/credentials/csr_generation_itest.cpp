// Request generation with the real openssl, and its failure paths with the openssl stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/files.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/einvoice/credentials/csr_generation.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/toolchain/workspace.h"
#include "server/store/unit_of_work.h"
#include "tests/einvoice/profile_world.h"
#include "tests/support/locked_run.h"
#include "tests/support/refusal.h"

namespace tavek::einvoice {
namespace {

namespace fs = std::filesystem;
using testing::ProfileWorld;

constexpr const char* kWorkFiles[] = {"csr-config.cnf", "openssl-private-key.pem", "openssl-taxpayer.csr"};

class CsrGenerationTest : public ProfileWorld {
 protected:
  void SetUp() override {
    ProfileWorld::SetUp();
    fs::create_directories(bin());
    tenant_ = add_company("TV-000012", valid_company());
  }

  fs::path bin() const { return dir_ / "bin"; }
  fs::path workspace() const {
    return server::config().ZATCA_SANDBOX_DIR / ("tenant_" + std::to_string(tenant_));
  }

  ToolchainSettings settings() const {
    ToolchainSettings s;
    s.env = {{"PATH", bin().string()},
             {"HOME", (dir_ / "home").string()},
             {"LOCALAPPDATA", (dir_ / "local").string()}};
    s.sdk_dir = dir_ / "ZATCA_SDK";
    s.system_jdk_dir = dir_ / "jvm";
    return s;
  }

  // The machine's openssl on the PATH of the settings; false when the machine has none.
  bool real_openssl() {
    const auto found = platform::find_on_path("openssl");
    if (!found) return false;
    fs::create_symlink(*found, bin() / "openssl");
    return true;
  }
  // The stand-in on the PATH of the settings, in the given mode.
  void fake_openssl(const std::string& mode) {
    fs::copy_file(fs::path(TAVEK_TEST_FAKES_SRC) / "openssl.sh", bin() / "openssl",
                  fs::copy_options::overwrite_existing);
    fs::permissions(bin() / "openssl", fs::perms::owner_all);
    files::atomic_write(bin() / "fake-openssl-mode", mode);
  }

  // The generation in a locked section, once the fixture's own writes are committed. The section
  // keeps whatever the step wrote however it leaves, so that a refusal that wrote anything shows.
  Json generate(const ToolchainSettings& s) {
    return tavek::testing::run_locked_keeping(db(), [&](store::LockedConnection& c) {
      try {
        return zatca_generate_csr(c, tenant_, s);
      } catch (...) {
        failure_wrote_ = c.in_transaction();
        throw;
      }
    });
  }
  Json generate() { return generate(settings()); }
  // The refusal's text; fails the test when the call succeeds.
  std::string refusal(const ToolchainSettings& s) {
    return tavek::testing::refusal_message([&] { generate(s); });
  }
  std::string refusal() { return refusal(settings()); }

  std::vector<std::string> left_over() const {
    std::vector<std::string> out;
    for (const char* f : kWorkFiles) {
      if (fs::exists(workspace() / f)) out.emplace_back(f);
    }
    return out;
  }

  static std::string run_text(const std::vector<std::string>& argv) {
    platform::RunOptions o;
    o.argv = argv;
    o.merge_output = true;
    o.timeout_seconds = 30;
    const platform::RunResult r = platform::run(o);
    EXPECT_TRUE(r.ok()) << r.out;
    return r.out;
  }

  std::int64_t tenant_ = 0;
  bool failure_wrote_ = false;  // whether the last failure left a write transaction open
};

TEST_F(CsrGenerationTest, GeneratesStoresAndCleansUp) {
  if (!real_openssl()) GTEST_SKIP() << "needs the openssl command line";
  const Json reply = generate();

  const store::Row row = *stored(tenant_);
  const std::string pem = row["csr_pem"];
  ASSERT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n")) << pem;
  EXPECT_TRUE(pem.ends_with("-----END CERTIFICATE REQUEST-----\n"));
  EXPECT_FALSE(pem.ends_with("\n\n"));
  EXPECT_EQ(row["csr_base64"].get<std::string>().substr(0, 3), "LS0");
  EXPECT_EQ(encoding::base64_decode(row["csr_base64"].get<std::string>()), pem);
  EXPECT_EQ(row["csr_template"], "TSTZATCA-Code-Signing");
  EXPECT_EQ(row["csr_source"], "openssl_zatca_profile");
  for (const char* column : {"compliance_request_id", "compliance_token", "compliance_secret",
                             "production_token", "production_secret"}) {
    EXPECT_EQ(row[column], "") << column;
  }
  EXPECT_TRUE(left_over().empty());

  const Json expected = {{"ok", true},
                         {"csrBase64", row["csr_base64"]},
                         {"csrPem", pem.substr(0, pem.size() - 1)},
                         {"opensslPath", fs::canonical(bin() / "openssl").string()},
                         {"workspace", workspace().string()},
                         {"privateKeyProtected", true},
                         {"csrSource", "openssl_zatca_profile"},
                         {"sdkFound", false},
                         {"sdkVersion", ""},
                         {"sdkVersionSource", "unknown"}};
  EXPECT_EQ(json::spaced(reply), json::spaced(expected));

  const auto audit = db().query("SELECT * FROM audit WHERE action='zatca_csr'");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0]["actor"], "tenant");
  EXPECT_EQ(audit[0]["detail"],
            "تم توليد CSR Developer Sandbox بواسطة OpenSSL secp256k1/SHA-256 وفق ملف ZATCA بالقالب "
            "TSTZATCA-Code-Signing لوحدة TAVEK-TV-000012 مع حماية المفتاح الخاص محليًا");

  // What the authority will read from the request.
  files::atomic_write(dir_ / "check.csr", pem);
  const std::string text =
      run_text({"openssl", "req", "-in", (dir_ / "check.csr").string(), "-noout", "-verify", "-text"});
  for (const char* part :
       {"verify OK", "ASN1 OID: secp256k1", "Signature Algorithm: ecdsa-with-SHA256", "TSTZATCA-Code-Signing",
        "DirName:/SN=1-TavekPro|2-v1.1.1-RC2.9.6|3-4A5B6C7D8E"
        "/UID=300000000000003/title=1100/registeredAddress=Riyadh"
        "/businessCategory=Maintenance and Field Services"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_EQ(run_text({"openssl", "req", "-in", (dir_ / "check.csr").string(), "-noout", "-subject",
                      "-nameopt", "utf8,sep_multiline"}),
            "subject=\n    C=SA\n    OU=Riyadh Branch\n    O=شركة الصيانة\n    CN=TAVEK-TV-000012\n");

  // The stored key opens to the request's own key.
  const std::string key = zatca_private_key_text(db(), tenant_);
  ASSERT_TRUE(key.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << key;
  EXPECT_TRUE(key.ends_with("-----END EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(row["private_key_protected"].get<std::string>().starts_with("DPAPI:"));
  files::atomic_write(dir_ / "check.key", key, 0600);
  EXPECT_EQ(run_text({"openssl", "pkey", "-in", (dir_ / "check.key").string(), "-pubout"}),
            run_text({"openssl", "req", "-in", (dir_ / "check.csr").string(), "-noout", "-pubkey"}));
}

TEST_F(CsrGenerationTest, ValuesReachTheSubjectAsTyped) {
  if (!real_openssl()) GTEST_SKIP() << "needs the openssl command line";
  zatca_profile_row(db(), tenant_);
  db().execute("UPDATE zatca_security_profiles SET organization_name=?,organization_unit=? WHERE tenant_id=?",
               Json::array({"${ENV::HOME} #x \"q\" 'z' \\", "فرع\tالرياض", tenant_}));
  const Json reply = generate();
  files::atomic_write(dir_ / "check.csr", reply["csrPem"].get<std::string>());
  EXPECT_EQ(
      run_text({"openssl", "req", "-in", (dir_ / "check.csr").string(), "-noout", "-subject", "-nameopt",
                "utf8,sep_multiline"}),
      "subject=\n    C=SA\n    OU=فرع الرياض\n    O=${ENV::HOME} #x \"q\" 'z' \\\n    CN=TAVEK-TV-000012\n");
}

TEST_F(CsrGenerationTest, SecondGenerationReplacesKeyAndWipesCredentials) {
  if (!real_openssl()) GTEST_SKIP() << "needs the openssl command line";
  const Json first = generate();
  const std::string first_key = stored(tenant_)->at("private_key_protected");
  const std::string sealed = platform::protect_local_secret(Json("credential"));
  db().execute(
      "UPDATE zatca_security_profiles SET compliance_request_id='77',compliance_token=?,compliance_secret=? "
      "WHERE tenant_id=?",
      Json::array({sealed, sealed, tenant_}));
  const Json second = generate();
  const store::Row row = *stored(tenant_);
  EXPECT_NE(second["csrPem"], first["csrPem"]);
  EXPECT_NE(platform::unprotect_local_secret(row["private_key_protected"]),
            platform::unprotect_local_secret(Json(first_key)));
  for (const char* column : {"compliance_request_id", "compliance_token", "compliance_secret"}) {
    EXPECT_EQ(row[column], "") << column;
  }
  EXPECT_EQ(db().query("SELECT id FROM audit WHERE action='zatca_csr'").size(), 2u);
}

TEST_F(CsrGenerationTest, SdkIsReportedWhenPresent) {
  fake_openssl("works");
  const fs::path sdk = settings().sdk_dir / "sdk-R3.4.4";
  fs::create_directories(sdk / "Configuration");
  fs::create_directories(sdk / "Apps");
  files::atomic_write(sdk / "Apps" / "fatoora", "#!/bin/sh\n", 0755);
  const Json reply = generate();
  EXPECT_EQ(reply["sdkFound"], true);
  EXPECT_EQ(reply["sdkVersion"], "3.4.4");
  EXPECT_EQ(reply["sdkVersionSource"], "manifest/path");
  // The three command lines, each run in the workspace.
  const std::string ws = workspace().string();
  const std::string calls = files::read(bin() / "calls.log").value_or("");
  EXPECT_TRUE(calls == ws + "|ecparam -name secp256k1 -genkey -noout -out " + ws +
                           "/openssl-private-key.pem\n" + ws + "|req -new -sha256 -key " + ws +
                           "/openssl-private-key.pem -extensions v3_req -config " + ws +
                           "/csr-config.cnf -out " + ws + "/openssl-taxpayer.csr\n" + ws + "|req -in " + ws +
                           "/openssl-taxpayer.csr -noout -verify\n")
      << calls;
}

TEST_F(CsrGenerationTest, RefusalsStoreNothingAndLeaveNoWorkFile) {
  const std::string before_key = platform::protect_local_secret(Json("-----BEGIN EC PRIVATE KEY-----\nA\n"));
  zatca_profile_row(db(), tenant_);
  db().execute(
      "UPDATE zatca_security_profiles SET csr_pem='old',private_key_protected=?,compliance_token='t' "
      "WHERE tenant_id=?",
      Json::array({before_key, tenant_}));
  db().commit();
  const store::Row before = *stored(tenant_);

  ToolchainSettings quick = settings();
  quick.openssl_timeout = 0.5;
  struct Case {
    const char* mode;
    std::string expected;  // the whole text, or its beginning when prefix is set
    bool prefix = false;
    ToolchainSettings s = {};
  };
  const std::vector<Case> cases = {
      {"key-fails", "فشل إنشاء المفتاح الخاص secp256k1 بواسطة OpenSSL: " + std::string(1000, 'b')},
      {"key-no-file", "فشل إنشاء المفتاح الخاص secp256k1 بواسطة OpenSSL: nothing written\n"},
      {"request-fails", "فشل توليد CSR بواسطة OpenSSL وفق ملف ZATCA: " + std::string(1200, 'd')},
      {"verify-fails", "CSR تم إنشاؤه لكن فشل التحقق المحلي من توقيعه: verify failure\n"},
      {"verify-cannot-start", "CSR تم إنشاؤه لكن فشل التحقق المحلي من توقيعه: ", true},
      {"slow",
       "تعذر تشغيل OpenSSL لإنشاء مفتاح secp256k1: OpenSSL did not finish within 0.5 seconds and was stopped",
       false, quick},
      {"no-header", "OpenSSL لم ينتج CSR بصيغة PEM"},
      {"no-key-header", "OpenSSL لم ينتج مفتاحًا خاصًا بصيغة PEM"},
      {"non-ascii", (workspace() / "openssl-taxpayer.csr").string() + " is not ASCII text", true},
  };
  for (const Case& c : cases) {
    fake_openssl(c.mode);
    const std::string text = refusal(c.s.env.empty() ? settings() : c.s);
    if (c.prefix) {
      EXPECT_TRUE(text.starts_with(c.expected)) << c.mode << ": " << text;
      EXPECT_GT(text.size(), c.expected.size()) << c.mode;
    } else {
      // Compared as a truth value: the texts run to a thousand characters and more.
      EXPECT_TRUE(text == c.expected) << c.mode << ": " << text.size() << " bytes: " << text.substr(0, 300);
    }
    EXPECT_TRUE(left_over().empty()) << c.mode;
    // The section kept whatever the refusal wrote: a refusal comes before every write.
    EXPECT_EQ(*stored(tenant_), before) << c.mode;
    EXPECT_TRUE(db().query("SELECT id FROM audit WHERE action='zatca_csr'").empty()) << c.mode;
    EXPECT_FALSE(failure_wrote_) << c.mode;
  }

  // A key that cannot be protected on this computer is refused too, and its clear copy goes.
  fake_openssl("works");
  fs::create_directories(dir_ / "damaged-key");
  files::atomic_write(dir_ / "damaged-key" / "local-secret.key", "short", 0600);
  platform::set_local_secret_key_dir(dir_ / "damaged-key");
  const std::string text = refusal();
  platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
  EXPECT_TRUE(text.starts_with("تعذر حماية بيانات اعتماد ZATCA محليًا عبر Windows DPAPI: ")) << text;
  EXPECT_TRUE(left_over().empty());
  EXPECT_EQ(*stored(tenant_), before);
}

TEST_F(CsrGenerationTest, RefusedBeforeAnyFileIsTouched) {
  // No OpenSSL anywhere the settings look.
  const std::int64_t other = add_company("TV-000013", valid_company());
  try {
    tavek::testing::run_locked_after(
        db(), [&](store::LockedConnection& c) { return zatca_generate_csr(c, other, settings()); });
    ADD_FAILURE() << "no refusal";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "OpenSSL مطلوب لتوليد CSR في RC2.9.6. ثبّت Git for Windows أو OpenSSL ثم اضغط تحديث الحالة.");
  }
  EXPECT_FALSE(fs::exists(server::config().ZATCA_SANDBOX_DIR / ("tenant_" + std::to_string(other))));

  // Validation first, joined by bullets; a new tenant gets no workspace.
  fake_openssl("works");
  const std::int64_t bare = add_company("", Json{{"name", "x"}});
  zatca_profile_row(db(), bare);
  db().execute("UPDATE zatca_security_profiles SET common_name='',industry='' WHERE tenant_id=?",
               Json::array({bare}));
  try {
    tavek::testing::run_locked_after(
        db(), [&](store::LockedConnection& c) { return zatca_generate_csr(c, bare, settings()); });
    ADD_FAILURE() << "no refusal";
  } catch (const ValueError& e) {
    EXPECT_STREQ(
        e.what(),
        "الرقم الضريبي يجب أن يكون 15 رقمًا ويبدأ وينتهي بالرقم 3 • اسم وحدة الحل (Common Name) مطلوب • "
        "نشاط/قطاع وحدة الحل مطلوب");
  }
  EXPECT_FALSE(fs::exists(server::config().ZATCA_SANDBOX_DIR / ("tenant_" + std::to_string(bare))));
  EXPECT_FALSE(fs::exists(bin() / "calls.log"));
}

TEST_F(CsrGenerationTest, LeftoversAreGoneBeforeTheNewConfiguration) {
  fake_openssl("leftovers");
  fs::create_directories(workspace());
  for (const char* f : kWorkFiles) files::atomic_write(workspace() / f, "left by an interrupted run");
  files::atomic_write(workspace() / "compliance-csid.pem", "kept");
  refusal();
  EXPECT_EQ(files::read(bin() / "listing").value_or(""), "compliance-csid.pem\ncsr-config.cnf\n");
  EXPECT_TRUE(files::read(bin() / "config-seen").value_or("").starts_with("oid_section = OIDs\n"));
  EXPECT_TRUE(left_over().empty());
  EXPECT_TRUE(fs::exists(workspace() / "compliance-csid.pem"));
}

}  // namespace
}  // namespace tavek::einvoice
