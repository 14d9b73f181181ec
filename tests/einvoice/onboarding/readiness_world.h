#pragma once
// A tenant for the readiness summary: a program folder with a database, a fixed clock, toolchain
// settings that find nothing (an empty folder stands for PATH, the SDK folder and the JDK folder),
// and e-invoice records planted with only the columns a case cares about.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/json_text.h"
#include "server/einvoice/credentials/security_profile.h"
#include "server/einvoice/onboarding/readiness_summary.h"
#include "server/einvoice/onboarding/sandbox_progress.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "tests/einvoice/profile_world.h"

namespace tavek::einvoice::testing {

class ReadinessWorld : public ProfileWorld {
 protected:
  void SetUp() override {
    ProfileWorld::SetUp();
    std::filesystem::create_directories(empty_dir());
    ToolchainSettings s;
    s.env = {{"PATH", empty_dir().string()}, {"HOME", empty_dir().string()}};
    s.sdk_dir = empty_dir() / "ZATCA_SDK";
    s.system_jdk_dir = empty_dir();
    set_toolchain_settings(s);
    tenant_ = add_company("TV-000001", valid_company());
  }
  void TearDown() override {
    set_toolchain_settings(std::nullopt);
    set_sandbox_progress_readers(std::nullopt);
    ProfileWorld::TearDown();
  }

  std::filesystem::path empty_dir() const { return dir_ / "nothing"; }

  // One record of the tenant: a simplified draft unless the columns say otherwise. Its id.
  std::int64_t record(const Json& columns = Json::object(), std::int64_t tenant = 0) {
    ++icv_;
    const std::int64_t owner = tenant ? tenant : tenant_;
    db().execute(
        "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,issue_at,created_at) "
        "VALUES(?,?,?,?,?,?,?)",
        Json::array({owner, icv_, "INV-" + std::to_string(icv_), "u-" + std::to_string(icv_), "388",
                     "2026-03-01T10:00:00", "2026-03-01T10:00:00"}));
    const std::int64_t id = db().last_insert_rowid();
    // Column names come from the tests themselves.
    for (const auto& [column, v] : columns.items())
      db().execute("UPDATE zatca_invoices SET " + column + "=? WHERE id=?", Json::array({v, id}));
    db().commit();
    return id;
  }

  // Profile columns of the tenant's row, which is created first when missing.
  void profile(const Json& columns) {
    zatca_profile_row(db(), tenant_);
    for (const auto& [column, v] : columns.items())
      db().execute("UPDATE zatca_security_profiles SET " + column + "=? WHERE tenant_id=?",
                   Json::array({v, tenant_}));
    db().commit();
  }

  Json summary() {
    Json s = zatca_readiness(db(), tenant_);
    db().commit();
    return s;
  }

  clock::FixedClock clock_{1767250800};  // 2026-01-01 07:00 UTC
  std::int64_t tenant_ = 0;
  std::int64_t icv_ = 0;
};

}  // namespace tavek::einvoice::testing
