#pragma once
// A program folder with a database for the sandbox profile: tenants with a company in their data
// document, an instance id whose end is lower-case hex, and a local secret key of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/store/tenant_data.h"
#include "tests/store/security_store_world.h"

namespace tavek::einvoice::testing {

inline constexpr const char* kInstanceId = "0123456789abcdef0123456789abcdef4a5b6c7d8e";
inline constexpr const char* kSuffix = "4A5B6C7D8E";
inline constexpr const char* kVat = "300000000000003";

class ProfileWorld : public store::testing::SecurityStoreWorld {
 protected:
  void SetUp() override {
    SecurityStoreWorld::SetUp();
    server::ServerConfig c = server::config();
    c.INSTANCE_ID = kInstanceId;
    server::install_config(std::move(c));
    platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
  }
  void TearDown() override {
    platform::set_local_secret_key_dir(std::nullopt);
    SecurityStoreWorld::TearDown();
  }

  // A tenant whose document holds the company (committed).
  std::int64_t add_company(const std::string& code, const Json& company) {
    const std::int64_t id = add_tenant(code, "");
    set_company(id, company);
    return id;
  }
  void set_company(std::int64_t id, const Json& company) {
    Json data = store::empty_data("");
    data["company"] = company;
    store::persist_normalized_data(db(), id, data);
    db().commit();
  }
  static Json valid_company() { return Json{{"name", "شركة الصيانة"}, {"vatNumber", kVat}}; }

  // A value sealed under another user's key: it has the stored form but never opens here.
  std::string sealed_elsewhere(const std::string& secret) {
    platform::set_local_secret_key_dir(dir_ / "other-user" / "tavekpro");
    const std::string out = platform::protect_local_secret(Json(secret));
    platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
    return out;
  }

  std::optional<store::Row> stored(std::int64_t id) {
    return db().query_one("SELECT * FROM zatca_security_profiles WHERE tenant_id=?", Json::array({id}));
  }
  std::int64_t profile_rows() {
    return db().query_one("SELECT count(*) AS n FROM zatca_security_profiles")->at("n").get<std::int64_t>();
  }
  store::Row row(std::int64_t invoice_id) {
    return *db().query_one("SELECT * FROM zatca_invoices WHERE id=?", Json::array({invoice_id}));
  }
  std::int64_t count(const std::string& table) {
    return db().query_one("SELECT count(*) AS n FROM " + table)->at("n").get<std::int64_t>();
  }
  // The audit details of one action, oldest first.
  std::vector<std::string> audit_details(const std::string& action) {
    std::vector<std::string> out;
    for (const auto& r :
         db().query("SELECT detail FROM audit WHERE action=? ORDER BY id", Json::array({action})))
      out.push_back(r.at("detail").get<std::string>());
    return out;
  }
};

}  // namespace tavek::einvoice::testing
