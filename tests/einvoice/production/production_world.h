#pragma once
// A program folder with a database for the production preparation: tenants with a company, the
// tenant's production profile row to plant and read, its audit rows, and an identity that passes
// every rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "server/einvoice/production/production_profile.h"
#include "server/store/db.h"
#include "server/store/unit_of_work.h"
#include "tests/einvoice/profile_world.h"
#include "tests/support/locked_run.h"

namespace tavek::einvoice::testing {

// An identity as the save takes it, passing every rule.
inline Json complete_payload() {
  return {{"commonName", "TAVEK-TV-000012-PROD"},
          {"organizationUnit", "الفرع الرئيسي"},
          {"organizationName", "مؤسسة النور للصيانة"},
          {"country", "SA"},
          {"functionalityMap", "1100"},
          {"location", "الرياض"},
          {"industry", "صيانة"},
          {"vatNumber", "310000000000003"},
          {"sellerIdScheme", "CRN"},
          {"sellerId", "1010101010"},
          {"street", "شارع الملك فهد"},
          {"buildingNumber", "1234"},
          {"additionalNumber", "5678"},
          {"district", "العليا"},
          {"postalCode", "12345"},
          {"city", "الرياض"},
          {"region", "منطقة الرياض"}};
}

// The identity of the complete payload as profile columns, passing every rule.
inline Json identity_columns() {
  return {{"organization_unit", "الفرع الرئيسي"},
          {"organization_name", "مؤسسة النور للصيانة"},
          {"common_name", "TAVEK-TV-000012-PROD"},
          {"location", "الرياض"},
          {"industry", "صيانة"},
          {"vat_number", "310000000000003"},
          {"seller_id_scheme", "CRN"},
          {"seller_id", "1010101010"},
          {"street", "شارع الملك فهد"},
          {"building_number", "1234"},
          {"additional_number", "5678"},
          {"district", "العليا"},
          {"postal_code", "12345"},
          {"city", "الرياض"},
          {"region", "منطقة الرياض"}};
}

inline Json merged(Json base, const Json& more) {
  for (const auto& [k, v] : more.items()) base[k] = v;
  return base;
}

class ProductionWorld : public ProfileWorld {
 protected:
  // The tenant's profile as the routes read it: in a locked section, once the fixture's own writes
  // are committed.
  store::Row live_profile(std::int64_t id) {
    return tavek::testing::run_locked_after(
        db(), [&](store::LockedConnection& c) { return zatca_live_profile_row(c, id); });
  }
  std::optional<store::Row> production(std::int64_t id) {
    return db().query_one("SELECT * FROM zatca_production_profiles WHERE tenant_id=?", Json::array({id}));
  }
  // Sets columns of the tenant's row, creating a bare row first when there is none (committed).
  void plant(std::int64_t id, const Json& columns) {
    db().execute("INSERT OR IGNORE INTO zatca_production_profiles(tenant_id) VALUES(?)", Json::array({id}));
    for (const auto& [k, v] : columns.items()) {
      db().execute("UPDATE zatca_production_profiles SET " + k + "=? WHERE tenant_id=?",
                   Json::array({v, id}));
    }
    db().commit();
  }
  std::int64_t audit_count() {
    return db().query_one("SELECT count(*) n FROM audit")->at("n").get<std::int64_t>();
  }
  static std::int64_t changes(store::Connection& c) {
    return c.query_one("SELECT total_changes() n")->at("n").get<std::int64_t>();
  }
};

}  // namespace tavek::einvoice::testing
