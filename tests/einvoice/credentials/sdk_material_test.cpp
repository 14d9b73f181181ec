// Installing a credential's certificate (and for signing the key) into the SDK's certificate folder.
#include "server/einvoice/credentials/sdk_material.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/files.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/einvoice/credentials/security_profile.h"
#include "tests/einvoice/profile_world.h"
#include "tests/support/refusal.h"

namespace tavek::einvoice {
namespace {

namespace fs = std::filesystem;
using tavek::testing::message_of;
using testing::ProfileWorld;

const std::string kPem =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIG\nAYt3wQ==\n-----END CERTIFICATE-----\n";
const std::string kBody = "MIIBszCCAVmgAwIBAgIGAYt3wQ==";
const std::string kKey = "-----BEGIN EC PRIVATE KEY-----\nMHQCAQEEIA\nBcD==\n-----END EC PRIVATE KEY-----\n";

class SdkMaterialTest : public ProfileWorld {
 protected:
  void SetUp() override {
    ProfileWorld::SetUp();
    tenant_ = add_company("TV-000031", valid_company());
    zatca_profile_row(db(), tenant_);
  }
  fs::path sdk_dir() const { return dir_ / "ZATCA_SDK"; }
  ToolchainSettings settings(const fs::path& sdk = {}) const {
    ToolchainSettings s;
    s.env = {{"PATH", (dir_ / "empty-bin").string()}, {"HOME", (dir_ / "home").string()}};
    if (!sdk.empty()) s.env["TAVEK_ZATCA_SDK"] = sdk.string();
    s.sdk_dir = sdk_dir();
    s.system_jdk_dir = dir_ / "jvm";
    return s;
  }
  static fs::path launcher(const fs::path& at) {
    fs::create_directories(at.parent_path());
    files::write_in_place(at, "#!/bin/sh\n", 0755);
    return at;
  }
  void store_key(const std::string& pem) {
    db().execute("UPDATE zatca_security_profiles SET private_key_protected=? WHERE tenant_id=?",
                 Json::array({platform::protect_local_secret(Json(pem)), tenant_}));
  }
  SdkMaterial install(const ToolchainSettings& s, bool key = false, const std::string& pem = kPem) {
    return zatca_prepare_sdk_material(db(), tenant_, encoding::base64_encode(pem), key, s);
  }
  fs::path workspace() const {
    return server::config().ZATCA_SANDBOX_DIR / ("tenant_" + std::to_string(tenant_));
  }

  std::int64_t tenant_ = 0;
};

TEST_F(SdkMaterialTest, TheCertificateFolderOfTheLocatedSdk) {
  struct Case {
    const char* name;
    std::vector<fs::path> folders;  // made before the install
    fs::path sdk;                   // "" for none; else TAVEK_ZATCA_SDK
    fs::path expected;              // "" for not installed
  };
  const fs::path v = sdk_dir() / "zatca-einvoicing-sdk-238";
  const fs::path outside = dir_ / "Downloads" / "sdk";
  const Case cases[] = {
      {"no SDK", {}, {}, {}},
      {"a version folder holding Data/Certificates",
       {v / "Data" / "Certificates"},
       v / "Apps" / "fatoora",
       v / "Data" / "Certificates"},
      {"both folders: Data/Certificate wins",
       {v / "Data" / "Certificates", v / "Data" / "Certificate"},
       v / "Apps" / "fatoora",
       v / "Data" / "Certificate"},
      {"an SDK outside the program's SDK folder",
       {outside / "Data" / "Certificate"},
       outside / "Apps" / "fatoora",
       {}},
      {"none found: the SDK folder's own is made",
       {},
       v / "Apps" / "fatoora",
       sdk_dir() / "Data" / "Certificate"},
  };
  for (const auto& c : cases) {
    fs::remove_all(sdk_dir());
    fs::remove_all(dir_ / "Downloads");
    for (const auto& f : c.folders) fs::create_directories(f);
    if (!c.sdk.empty()) launcher(c.sdk);
    const SdkMaterial m = install(settings(c.sdk));
    const Json expected = {{"certificatePath", (workspace() / "compliance-csid.pem").string()},
                           {"sdkMaterialInstalled", !c.expected.empty()},
                           {"sdkCertificateFolder", c.expected.string()},
                           {"privateKeyTemporarilyInstalled", false}};
    EXPECT_EQ(m.to_json(), expected) << c.name;
    EXPECT_EQ(files::read(workspace() / "compliance-csid.pem"), kPem) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(files::read(c.expected / "cert.pem"), kBody) << c.name;
    }
    EXPECT_FALSE(fs::exists(outside / "Data" / "Certificate" / "cert.pem")) << c.name;
  }
}

TEST_F(SdkMaterialTest, CertificateBodyIsOneLineWhateverTheLineEnds) {
  const fs::path folder = sdk_dir() / "v" / "Data" / "Certificates";
  fs::create_directories(folder);
  const auto s = settings(launcher(sdk_dir() / "v" / "Apps" / "fatoora"));
  std::string crlf;
  for (char ch : kPem) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  for (const std::string& pem : {kPem, crlf}) {
    install(s, false, pem);
    EXPECT_EQ(files::read(folder / "cert.pem"), kBody);
  }
}

TEST_F(SdkMaterialTest, TheKeyIsOwnerOnlyFromTheStartAndGoesWithTheRun) {
  const fs::path folder = sdk_dir() / "v" / "Data" / "Certificate";
  fs::create_directories(folder);
  const auto s = settings(launcher(sdk_dir() / "v" / "Apps" / "fatoora"));
  store_key(kKey);
  const mode_t old = ::umask(0);
  std::optional<SdkMaterial> m;
  try {
    m = install(s, true);
  } catch (...) {
    ::umask(old);
    throw;
  }
  ::umask(old);
  EXPECT_TRUE(m->privateKeyTemporarilyInstalled);
  const fs::path key = folder / "ec-secp256k1-priv-key.pem";
  EXPECT_EQ(files::read(key), "MHQCAQEEIABcD==");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  { SdkKeyGuard guard(*m); }
  EXPECT_FALSE(fs::exists(key));
  EXPECT_TRUE(fs::exists(folder / "cert.pem"));

  // A key that an interrupted run left behind does not survive an install without the key.
  files::write_in_place(key, "stale");
  install(s, false);
  EXPECT_FALSE(fs::exists(key));
}

TEST_F(SdkMaterialTest, RefusalsAndTheSilentCleanUp) {
  const fs::path folder = sdk_dir() / "v" / "Data" / "Certificate";
  fs::create_directories(folder);
  const auto s = settings(launcher(sdk_dir() / "v" / "Apps" / "fatoora"));
  EXPECT_EQ(message_of([&] { zatca_prepare_sdk_material(db(), tenant_, "", false, s); }),
            "تعذر فك شهادة Compliance CSID");
  EXPECT_EQ(message_of([&] { zatca_prepare_sdk_material(db(), tenant_, " YQ ", false, s); }),
            "تعذر فك شهادة Compliance CSID");
  EXPECT_FALSE(fs::exists(workspace() / "compliance-csid.pem"));
  EXPECT_FALSE(fs::exists(folder / "cert.pem"));

  // No stored key: cert.pem is already the new one when the key is refused.
  files::write_in_place(folder / "cert.pem", "old");
  EXPECT_EQ(message_of([&] { install(s, true); }), "تعذر تجهيز المفتاح الخاص بصيغة ZATCA SDK");
  EXPECT_EQ(files::read(folder / "cert.pem"), kBody);
  EXPECT_FALSE(fs::exists(folder / "ec-secp256k1-priv-key.pem"));

  SdkMaterial none;
  zatca_cleanup_sdk_private_key(none);
  zatca_cleanup_sdk_private_key(std::nullopt);
  SdkMaterial no_key;
  no_key.sdkCertificateFolder = folder.string();
  zatca_cleanup_sdk_private_key(no_key);
  no_key.sdkCertificateFolder = (dir_ / "missing").string();
  zatca_cleanup_sdk_private_key(no_key);
  EXPECT_TRUE(fs::exists(folder / "cert.pem"));
}

}  // namespace
}  // namespace tavek::einvoice
