#pragma once
// Sandbox onboarding through the routes over real sockets: a tenant with a VAT-registered company,
// the authority stand-in over HTTPS with the test CA, a request made by the real openssl and the
// compliance credential the stand-in issues for it, and an SDK tree in the program's SDK folder
// whose CLI jar the fake java runs as the stand-in SDK.
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/json_text.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "server/einvoice/credentials/csr_generation.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/onboarding/compliance_csid.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"
#include "tests/http/account_world.h"
#include "tests/http/raw_client.h"
#include "tests/support/fake_authority.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_support.h"

namespace tavek::http::testing {

class OnboardingWorld : public AccountWorld {
 protected:
  static constexpr std::int64_t kTenant = 1;

  void SetUp() override {
    AccountWorld::SetUp();
    if (!platform::find_on_path("openssl")) GTEST_SKIP() << "openssl is not installed";
    platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
    plant_tenant(kTenant, "TV-000001", "code-1111");
    set_company(Json{{"name", "شركة الصيانة"}, {"vatRegistered", true}, {"vatNumber", "300000000000003"}});
  }
  void TearDown() override {
    server_.reset();
    fake_.reset();
    einvoice::set_toolchain_settings(std::nullopt);
    platform::set_local_secret_key_dir(std::nullopt);
    AccountWorld::TearDown();
  }

  void set_company(const Json& company) {
    store::Connection c = store::conn();
    Json data = store::empty_data("");
    data["company"] = company;
    store::persist_normalized_data(c, kTenant, data);
    c.commit();
  }

  // The stand-in with the scripted answers, the server pointed at it and listening.
  void start(Json scenario = Json::object()) {
    restart_authority(std::move(scenario));
    std::filesystem::create_directories(bin());
    std::filesystem::create_symlink(*platform::find_on_path("openssl"), bin() / "openssl");
    einvoice::ToolchainSettings s;
    s.env = {{"PATH", bin().string()},
             {"HOME", (dir_ / "home").string()},
             {"LOCALAPPDATA", (dir_ / "local").string()},
             {"TAVEK_FAKE_SDK_LOG", sdk_log().string()}};
    s.sdk_dir = cfg().ZATCA_SDK_DIR;
    s.system_jdk_dir = dir_ / "jvm";
    einvoice::set_toolchain_settings(s);
    server_ = std::make_unique<LiveServer>();
  }
  // A new stand-in (it knows none of the credentials of the one before) and the server pointed at it.
  void restart_authority(Json scenario = Json::object()) {
    fake_.reset();
    tavek::testing::FakeAuthority::Options o;
    o.scenario = std::move(scenario);
    fake_ = std::make_unique<tavek::testing::FakeAuthority>(o);
    configure({{"TAVEK_ZATCA_SANDBOX_BASE", fake_->url()},
               {"TAVEK_ZATCA_CA_FILE", tavek::testing::TestCa::shared().ca_file.string()}});
  }
  std::filesystem::path bin() const { return dir_ / "bin"; }

  // The SDK tree with its launcher and CLI jar, and a Java 11 where the lookups find one.
  void install_sdk() {
    namespace fs = std::filesystem;
    const fs::path apps = cfg().ZATCA_SDK_DIR / "Apps";
    fs::create_directories(cfg().ZATCA_SDK_DIR / "Configuration");
    fs::create_directories(apps);
    files::atomic_write(apps / "fatoora", "#!/bin/sh\n", 0755);
    int err = 0;
    zip_t* z = zip_open((apps / "cli-jar-with-dependencies.jar").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    static const char kManifest[] = "Main-Class: a.B\n";
    zip_file_add(z, "META-INF/MANIFEST.MF", zip_source_buffer(z, kManifest, sizeof kManifest - 1, 0),
                 ZIP_FL_OVERWRITE);
    ASSERT_EQ(zip_close(z), 0);
    const fs::path java = dir_ / "jvm" / "jdk-11" / "bin" / "java";
    fs::create_directories(java.parent_path());
    fs::copy_file(tavek::testing::fake_path("java"), java, fs::copy_options::overwrite_existing);
    files::atomic_write(java.parent_path() / "fake-java-version", "11.0.21");
    sdk_knobs(Json::object());
  }
  // The stand-in SDK's knobs for the next runs.
  void sdk_knobs(const Json& values) {
    std::filesystem::create_directories(sdk_log().parent_path());
    files::atomic_write(cfg().ZATCA_SDK_DIR / "Apps" / "fake-sdk.json", json::compact(values));
    std::error_code ignored;
    std::filesystem::remove(cfg().ZATCA_SDK_DIR / "Apps" / "fake-sdk.count", ignored);
  }
  std::filesystem::path sdk_log() const { return dir_ / "sdk-log" / "sdk.log"; }
  // How many times the stand-in SDK ran.
  std::size_t sdk_runs() const {
    const auto text = files::read(sdk_log());
    return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
  }

  // A request and the stand-in's compliance credential for it, committed; the request id.
  std::string obtain_compliance() {
    return store::locked_section([&](store::LockedConnection& c) {
      einvoice::zatca_generate_csr(c, kTenant);
      return einvoice::zatca_request_compliance_csid(c, kTenant, Json("123456"))["requestId"];
    });
  }

  store::Row profile() {
    return *store::conn().query_one("SELECT * FROM zatca_security_profiles WHERE tenant_id=?",
                                    Json::array({kTenant}));
  }
  static std::string opened(const store::Row& row, const char* column) {
    return platform::unprotect_local_secret(row.at(column));
  }
  void set_columns(const Json& values) {
    store::Connection c = store::conn();
    einvoice::zatca_profile_row(c, kTenant);
    for (const auto& [k, v] : values.items()) {
      c.execute("UPDATE zatca_security_profiles SET " + k + "=? WHERE tenant_id=?",
                Json::array({v, kTenant}));
    }
    c.commit();
  }

  tavek::testing::RawReply post_route(const std::string& route, bool signed_in = true) {
    std::string request =
        "POST " + route + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";
    if (signed_in) request += "Authorization: Bearer " + client_session(kTenant) + "\r\n";
    request += "Content-Length: 2\r\n\r\n{}";
    return tavek::testing::exchange(server_->port(), request);
  }
  static Json reply_json(const tavek::testing::RawReply& r) { return json::parse(r.body); }
  static std::string error(const tavek::testing::RawReply& r) {
    return json::parse(r.body).value("error", std::string());
  }
  // The logged requests to one path of the stand-in.
  std::vector<Json> sent_to(const std::string& path) const {
    std::vector<Json> out;
    for (const Json& r : fake_->requests()) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<tavek::testing::FakeAuthority> fake_;
  std::unique_ptr<LiveServer> server_;
};

}  // namespace tavek::http::testing
