#pragma once
// Sandbox onboarding through the routes over real sockets: a tenant with a VAT-registered company,
// the authority stand-in over HTTPS with the test CA, a request made by the real openssl and the
// compliance credential the stand-in issues for it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "base/json_text.h"
#include "platform/local_secret.h"
#include "platform/process.h"
#include "server/einvoice/compliance_csid.h"
#include "server/einvoice/csr_generation.h"
#include "server/einvoice/security_profile.h"
#include "server/einvoice/toolchain_settings.h"
#include "server/store/tenant_data.h"
#include "tests/http/account_world.h"
#include "tests/http/raw_client.h"
#include "tests/support/fake_authority.h"
#include "tests/support/test_ca.h"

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
    tavek::testing::FakeAuthority::Options o;
    o.scenario = std::move(scenario);
    fake_ = std::make_unique<tavek::testing::FakeAuthority>(o);
    configure({{"TAVEK_ZATCA_SANDBOX_BASE", fake_->url()},
               {"TAVEK_ZATCA_CA_FILE", tavek::testing::TestCa::shared().ca_file.string()}});
    std::filesystem::create_directories(bin());
    std::filesystem::create_symlink(*platform::find_on_path("openssl"), bin() / "openssl");
    einvoice::ToolchainSettings s;
    s.env = {{"PATH", bin().string()}, {"HOME", (dir_ / "home").string()}};
    s.sdk_dir = cfg().ZATCA_SDK_DIR;
    s.system_jdk_dir = dir_ / "jvm";
    einvoice::set_toolchain_settings(s);
    server_ = std::make_unique<LiveServer>();
  }
  std::filesystem::path bin() const { return dir_ / "bin"; }

  // A request and the stand-in's compliance credential for it, committed; the request id.
  std::string obtain_compliance() {
    store::Connection c = store::conn();
    einvoice::detail::zatca_generate_csr(c, kTenant);
    const Json r = einvoice::detail::zatca_request_compliance_csid(c, kTenant, Json("123456"));
    c.commit();
    return r["requestId"];
  }

  store::Row profile() {
    return *store::conn().query_one("SELECT * FROM zatca_security_profiles WHERE tenant_id=?",
                                    Json::array({kTenant}));
  }
  static std::string opened(const store::Row& row, const char* column) {
    return platform::detail::unprotect_local_secret(row.at(column));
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
