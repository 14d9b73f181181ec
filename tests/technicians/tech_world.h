#pragma once
// The technicians' tests run in UTC with the clock fixed at 2025-06-10T14:05:09; the database world
// adds a temporary program folder with the whole schema and two tenants.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "../store/tenant_data_world.h"
#include "base/clock.h"
#include "server/store/tenant_data.h"

namespace tavek::technicians::testing {

inline constexpr double kNow = 1749564309.0;
inline constexpr const char* kToday = "2025-06-10";
inline constexpr const char* kNowIso = "2025-06-10T14:05:09";

inline void use_utc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

class FixedTime : public ::testing::Test {
 protected:
  void SetUp() override { use_utc(); }
  clock::FixedClock clock_{kNow};
};

class TechWorld : public store::testing::TenantDataWorld {
 protected:
  void SetUp() override {
    use_utc();
    TenantDataWorld::SetUp();
  }

  // Stores data as tenant's document and commits, as an earlier request would have.
  void store_doc(std::int64_t tenant, Json data) {
    store::persist_normalized_data(db(), tenant, data);
    db().commit();
  }

  clock::FixedClock clock_{kNow};
};

}  // namespace tavek::technicians::testing
