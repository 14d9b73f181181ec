#pragma once
// A program folder for the e-invoicing reads: two tenants, a local secret key of the test's own,
// toolchain settings that find no tool (an empty folder stands for PATH, the SDK and the JDKs),
// e-invoice records planted with only the columns a case cares about, and GET requests run through
// the whole handler.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "platform/local_secret.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/run_time_state.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "tests/http/account_world.h"

namespace tavek::http::testing {

class EinvoiceReadsWorld : public AccountWorld {
 protected:
  void SetUp() override {
    AccountWorld::SetUp();
    server::reset_run_time_state();
    platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
    std::filesystem::create_directories(tools_dir() / "bin");
    einvoice::set_toolchain_settings(tool_settings());
    plant_tenant(1, "TV-000001", "code11");
    plant_tenant(2, "TV-000002", "code22");
    client = client_session(1);
  }
  void TearDown() override {
    einvoice::set_toolchain_settings(std::nullopt);
    platform::set_local_secret_key_dir(std::nullopt);
    AccountWorld::TearDown();
  }

  std::filesystem::path tools_dir() const { return dir_ / "tools"; }
  einvoice::ToolchainSettings tool_settings() const {
    einvoice::ToolchainSettings s;
    s.env = {{"PATH", (tools_dir() / "bin").string()}, {"HOME", tools_dir().string()}};
    s.sdk_dir = tools_dir() / "ZATCA_SDK";
    s.system_jdk_dir = tools_dir() / "jvm";
    return s;
  }

  // One record of the tenant, a simplified draft unless the columns say otherwise. Its id.
  std::int64_t record(const Json& columns = Json::object(), std::int64_t tenant = 1) {
    ++icv_;
    store::Connection c = store::conn();
    c.execute(
        "INSERT INTO zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,issue_at,created_at,"
        "xml_draft) VALUES(?,?,?,?,?,?,?,?)",
        Json::array({tenant, icv_, "INV-" + std::to_string(icv_), "u-" + std::to_string(icv_), "388",
                     "2026-03-01T10:00:00", "2026-03-01T10:00:00",
                     "<Invoice n=\"" + std::to_string(icv_) + "\"/>"}));
    const std::int64_t id = c.last_insert_rowid();
    for (const auto& [column, v] : columns.items())
      c.execute("UPDATE zatca_invoices SET " + column + "=? WHERE id=?", Json::array({v, id}));
    c.commit();
    return id;
  }

  static std::int64_t profile_rows() {
    return store::conn()
        .query_one("SELECT count(*) AS n FROM zatca_security_profiles")
        ->at("n")
        .get<std::int64_t>();
  }

  std::string client;
  std::int64_t icv_ = 0;
};

}  // namespace tavek::http::testing
