// Company branding: only plain fields and a bounded inline raster logo leave the company profile.
#include "server/technicians/branding.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"
#include "tests/technicians/tech_world.h"

namespace tavek::technicians {
namespace {

class Branding : public testing::TechWorld {
 protected:
  // Stores the company as tenant 1's profile and reads it back as branding. Replacing the row lets
  // a loop run many profiles through one test.
  Json brand_with(const Json& company) {
    store::Connection& c = db();
    c.execute("INSERT OR REPLACE INTO company_profiles(tenant_id,payload_json) VALUES(1,?)",
              Json::array({json::compact(company)}));
    c.commit();
    return company_branding(c, 1);
  }
};

// The limit of 950000 characters covers the whole data URL, so the prefix length is subtracted
// from the filler: 950000 is kept, 950001 is not. The prefix is matched with its case, and svg is
// refused. A refused logo becomes empty text and leaves the name and city alone.
TEST_F(Branding, LogoRule) {
  const std::string png = "data:image/png;base64,";
  const std::string jpeg = "data:image/jpeg;base64,";
  struct {
    const char* name;
    std::string logo;
    bool kept;
  } cases[] = {
      {"png of 1000 characters", png + std::string(1000 - png.size(), 'A'), true},
      {"webp", "data:image/webp;base64,AAAA", true},
      {"svg", "data:image/svg+xml;base64,AAAA", false},
      {"prefix in capitals", "DATA:IMAGE/PNG;BASE64,AAAA", false},
      {"jpeg at the size limit", jpeg + std::string(950000 - jpeg.size(), 'A'), true},
      {"jpeg over the size limit", jpeg + std::string(950001 - jpeg.size(), 'A'), false},
  };
  for (const auto& c : cases) {
    Json company =
        Json::object({{"name", "مؤسسة"}, {"type", "صيانة"}, {"city", "الرياض"}, {"logoData", c.logo}});
    Json b = brand_with(company);
    EXPECT_EQ(b["logoData"], c.kept ? c.logo : "") << c.name;
    EXPECT_EQ(b["hasCustomLogo"], c.kept) << c.name;
    EXPECT_EQ(b["name"], "مؤسسة") << c.name;
    EXPECT_EQ(b["city"], "الرياض") << c.name;
  }
}

TEST_F(Branding, OnlyTheBrandingFieldsLeave) {
  Json b =
      brand_with(Json::object({{"name", 42}, {"type", nullptr}, {"city", false}, {"phone", "0500000000"}}));
  // The number 42 becomes text, null and false become empty text, and phone stays behind.
  // Comparing as text also fixes the member order.
  EXPECT_EQ(
      json::spaced(b),
      "{\"name\": \"42\", \"type\": \"\", \"city\": \"\", \"logoData\": \"\", \"hasCustomLogo\": false}");
}

TEST_F(Branding, MissingOrBrokenProfile) {
  store::Connection& c = db();
  // Read before any row exists. A profile that is not valid JSON must later give the same full set
  // of empty members, so callers need no separate case for either.
  Json empty = company_branding(c, 1);
  EXPECT_EQ(json::spaced(empty),
            "{\"name\": \"\", \"type\": \"\", \"city\": \"\", \"logoData\": \"\", \"hasCustomLogo\": false}");
  c.execute("INSERT INTO company_profiles(tenant_id,payload_json) VALUES(1,'{broken')");
  c.commit();
  EXPECT_EQ(company_branding(c, 1), empty);
}

}  // namespace
}  // namespace tavek::technicians
