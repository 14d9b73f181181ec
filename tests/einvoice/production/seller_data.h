#pragma once
// A tenant's seller data for the tests and benchmarks that read it: a company record that every
// seller check passes, a production identity that passes every rule, and the profile row written
// column by column. Writes on the caller's connection and never commits.
#include <cstdint>
#include <string>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::einvoice::testing {

// The company record of a VAT-registered seller with a whole national address.
inline Json ready_company(const std::string& name) {
  return {{"name", name},
          {"vatRegistered", true},
          {"vatNumber", "310122393500003"},
          {"commercialRegistration", "1010101010"},
          {"zatcaStreet", "طريق الملك فهد"},
          {"zatcaBuilding", "1234"},
          {"zatcaAdditionalNumber", "5678"},
          {"zatcaDistrict", "العليا"},
          {"zatcaPostal", "12345"},
          {"zatcaRegion", "الرياض"},
          {"zatcaCity", "الرياض"},
          {"zatcaCountry", "SA"}};
}

// A production identity that passes every rule.
inline const Json kCompleteIdentity = {
    {"vat_number", "310000000000003"},
    {"seller_id_scheme", "CRN"},
    {"seller_id", "1010101010"},
    {"organization_name", "مؤسسة النور"},
    {"common_name", "TAVEK-TV-1"},
    {"egs_serial", "1-TAVEK|2-PROD|3-abc"},
    {"functionality_map", "1100"},
    {"organization_unit", "الفرع الرئيسي"},
    {"country", "SA"},
    {"location", "الرياض"},
    {"industry", "صيانة"},
    {"street", "شارع الملك"},
    {"building_number", "1234"},
    {"district", "العليا"},
    {"postal_code", "12345"},
    {"city", "الرياض"},
    {"additional_number", "5678"},
    {"region", "الرياض"},
};

// The tenant's production profile row, created when missing, with the given columns set. The
// column names are the test's own.
inline void set_production_profile(store::Connection& c, std::int64_t tenant, const Json& fields) {
  c.execute("INSERT OR IGNORE INTO zatca_production_profiles(tenant_id) VALUES(?)", Json::array({tenant}));
  for (const auto& [k, v] : fields.items())
    c.execute("UPDATE zatca_production_profiles SET " + k + "=? WHERE tenant_id=?", Json::array({v, tenant}));
}

}  // namespace tavek::einvoice::testing
