#pragma once
// The production world with a toolchain of its own: a PATH folder holding the fake java and the
// system's openssl, an SDK folder with a launcher whose version nothing tells, and the sandbox
// progress readers planted as complete or not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "server/einvoice/sandbox_progress.h"
#include "server/einvoice/toolchain_settings.h"
#include "tests/einvoice/production_world.h"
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
    set_sandbox_progress_readers(std::nullopt);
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

  // Both sandbox steps complete (or not) for every tenant.
  static void plant_sandbox(bool complete) {
    SandboxProgressReaders r;
    r.compliance = [complete](store::Connection&, std::int64_t, const Json& profile) {
      Json p = detail::zatca_compliance_not_started(profile);
      if (complete) {
        p["passed"] = p["required"];
        p["complete"] = true;
        p["missing"] = Json::array();
      }
      return p;
    };
    r.test_production = [complete](store::Connection&, std::int64_t, const Json&) {
      Json p = detail::zatca_test_production_not_started();
      if (complete) {
        p["passed"] = 2;
        p["complete"] = true;
      }
      return p;
    };
    set_sandbox_progress_readers(r);
  }
};

}  // namespace tavek::einvoice::testing
