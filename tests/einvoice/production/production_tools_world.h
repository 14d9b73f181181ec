#pragma once
// The production world with a toolchain of its own: a PATH folder holding the fake java and the
// system's openssl, an SDK folder with a launcher whose version nothing tells, and the sandbox
// onboarding planted as complete or not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "platform/local_secret.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/onboarding/test_production.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "tests/einvoice/production/production_world.h"
#include "tests/support/test_support.h"

namespace tavek::einvoice::testing {

class ProductionToolsWorld : public ProductionWorld {
 protected:
  void SetUp() override {
    ProductionWorld::SetUp();
    std::filesystem::create_directories(bin());
    ToolchainSettings s;
    s.env = {{"PATH", bin().string()}, {"HOME", (dir_ / "home").string()}};
    s.sdk_dir = dir_ / "ZATCA_SDK";
    s.system_jdk_dir = dir_ / "jvm";
    set_toolchain_settings(s);
  }
  void TearDown() override {
    set_toolchain_settings(std::nullopt);
    ProductionWorld::TearDown();
  }

  std::filesystem::path bin() const { return dir_ / "bin"; }

  // The fake java on PATH, reporting the version; an SDK launcher; the system's openssl.
  void install_tools(const std::string& java_version = "11.0.21") {
    std::filesystem::copy_file(tavek::testing::fake_path("java"), bin() / "java",
                               std::filesystem::copy_options::overwrite_existing);
    files::atomic_write(bin() / "fake-java-version", java_version);
    const auto launcher = dir_ / "ZATCA_SDK" / "Apps" / "fatoora";
    std::filesystem::create_directories(launcher.parent_path());
    std::filesystem::create_directories(dir_ / "ZATCA_SDK" / "Configuration");
    files::atomic_write(launcher, "#!/bin/sh\nexit 1\n", 0755);
    std::error_code ignored;
    std::filesystem::create_symlink("/usr/bin/openssl", bin() / "openssl", ignored);
  }

  // The tenant's sandbox onboarding as its own steps leave it: every required compliance check
  // passed under the current compliance request, and both test-production documents accepted under
  // the scope of a test-production credential sealed for this user. Not complete: another request
  // id and no credential.
  void plant_sandbox(std::int64_t tenant, bool complete) {
    zatca_profile_row(db(), tenant);
    const std::string token = complete ? platform::protect_local_secret(Json("token")) : "";
    const std::string secret = complete ? platform::protect_local_secret(Json("secret")) : "";
    db().execute(
        "UPDATE zatca_security_profiles SET compliance_request_id=?,production_token=?,production_secret=? "
        "WHERE tenant_id=?",
        Json::array({complete ? "REQ-1" : "REQ-2", token, secret, tenant}));
    // Stored documents cannot be removed; a later request id and no credential leave them behind.
    const bool planted =
        db().query_one("SELECT id FROM zatca_invoices WHERE tenant_id=?", Json::array({tenant})).has_value();
    if (complete && !planted) {
      const std::string scope = detail::zatca_test_production_scope(zatca_profile_row(db(), tenant));
      int icv = 0;
      const auto record = [&](const char* mode, const char* kind, const char* status, const char* source_kind,
                              const std::string& source_id, const char* request) {
        ++icv;
        db().execute(
            "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,source_kind,source_id,"
            "issue_at,status,created_at,document_kind,report_mode,compliance_request_id) "
            "VALUES(?,?,?,?,'388',?,?,'2026-01-01T08:00:00',?,'2026-01-01T08:00:00',?,?,?)",
            Json::array({tenant, icv, "T-" + std::to_string(icv), "uuid-" + std::to_string(icv), source_kind,
                         source_id, status, kind, mode, request}));
      };
      for (const char* mode : {"standard", "simplified"})
        for (const char* kind : {"invoice", "credit", "debit"})
          record(mode, kind, "compliance_pass", "zatca_compliance_fixture", "", "REQ-1");
      record("standard", "invoice", "sandbox_cleared", kTestProductionFixtureSource, scope, "");
      record("simplified", "invoice", "sandbox_reported", kTestProductionFixtureSource, scope, "");
    }
    db().commit();
  }
};

}  // namespace tavek::einvoice::testing
