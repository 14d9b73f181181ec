/*
 * Checks how far a company has come through the compliance documents its functionality map asks
 * for. The tests write invoice rows straight into the database, then ask for the progress and
 * compare the required pairs of mode and kind, the passed count and the missing list. Rows count
 * only for the same company and compliance request, so the request id given to a row and to the
 * query decides the outcome.
 */
#include "server/einvoice/onboarding/compliance_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_text.h"
#include "tests/einvoice/profile_world.h"

namespace tavek::einvoice::detail {
namespace {

class Progress : public testing::ProfileWorld {
 protected:
  void SetUp() override {
    ProfileWorld::SetUp();
    tenant_ = add_company("TV-000001", valid_company());
  }
  // Inserts a row directly instead of building a document, since progress depends on status, mode,
  // kind and request id. The counter also feeds the number and uuid, which keeps repeated rows of
  // one pair distinct.
  void passed(const std::string& mode, const std::string& kind, const std::string& rid,
              const std::string& status = "compliance_pass") {
    ++icv_;
    db().execute(
        "INSERT INTO "
        "zatca_invoices(tenant_id,icv,invoice_number,uuid,invoice_type,issue_at,created_at,status,"
        "report_mode,document_kind,compliance_request_id) VALUES(?,?,?,?,'tax','','',?,?,?,?)",
        Json::array({tenant_, icv_, "N-" + std::to_string(icv_), "u-" + std::to_string(icv_), status, mode,
                     kind, rid}));
  }
  // Hands in a profile with just two fields, so these tests do not depend on the stored profile
  // row.
  Json progress(const std::string& map, const std::string& rid = "R1") {
    return zatca_compliance_progress(db(), tenant_,
                                     Json{{"functionality_map", map}, {"compliance_request_id", rid}});
  }
  static Json pairs(const std::vector<std::pair<const char*, const char*>>& list) {
    Json out = Json::array();
    for (const auto& [m, k] : list) out.push_back(Json{{"mode", m}, {"kind", k}});
    return out;
  }

  std::int64_t tenant_ = 0;
  std::int64_t icv_ = 0;
};

// The order matters: missing pairs are expected as invoice, credit, debit, with standard ahead of
// simplified.
const std::vector<std::pair<const char*, const char*>> kStandard = {
    {"standard", "invoice"}, {"standard", "credit"}, {"standard", "debit"}};
const std::vector<std::pair<const char*, const char*>> kSimplified = {
    {"simplified", "invoice"}, {"simplified", "credit"}, {"simplified", "debit"}};

// The first character turns on standard and the second simplified, and only "1" does so: "2200"
// requires nothing. An empty map means both, "1" alone means standard, and characters after the
// second have no effect here.
TEST_F(Progress, FunctionalityMapSelectsTheRequiredPairs) {
  std::vector<std::pair<const char*, const char*>> both = kStandard;
  both.insert(both.end(), kSimplified.begin(), kSimplified.end());
  struct Case {
    const char* map;
    std::vector<std::pair<const char*, const char*>> required;
  };
  const Case cases[] = {{"1100", both},        {"", both},   {"1000", kStandard}, {"1", kStandard},
                        {"0100", kSimplified}, {"0000", {}}, {"0011", {}},        {"2200", {}},
                        {"11001", both}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.map);
    const Json p = progress(k.map);
    // With nothing required, complete is still false, so an empty list does not count as success.
    // Comparing text fixes the key order too.
    EXPECT_EQ(json::spaced(p), json::spaced(Json{{"required", k.required.size()},
                                                 {"passed", 0},
                                                 {"complete", false},
                                                 {"missing", pairs(k.required)}}));
  }
}

// Two passes of the same pair count once, so the first query finds 1 of 3. Passes of another
// request, failed rows and pairs outside the map add nothing.
TEST_F(Progress, PassesCountOncePerRequiredPairOfTheCurrentRequest) {
  passed("standard", "invoice", "R1");
  passed("standard", "invoice", "R1");
  passed("standard", "credit", "R2");  // another request
  passed("standard", "credit", "R1", "compliance_failed");
  passed("simplified", "invoice", "R1");  // not required under 1000
  Json p = progress("1000");
  EXPECT_EQ(p["passed"], 1);
  EXPECT_EQ(p["missing"], pairs({{"standard", "credit"}, {"standard", "debit"}}));
  passed("standard", "credit", "R1");
  passed("standard", "debit", "R1");
  p = progress("1000");
  EXPECT_EQ(json::spaced(p), "{\"required\": 3, \"passed\": 3, \"complete\": true, \"missing\": []}");
  // The single R2 row counts for its own request. Under 1100 the simplified invoice joins the
  // three standard passes, which makes 4.
  EXPECT_EQ(progress("1000", "R2")["passed"], 1);
  EXPECT_EQ(progress("1100")["passed"], 4);
}

// The pass carries an empty request id and still counts, because the stored profile has no request
// id yet. Its map asks for both modes, hence 6.
TEST_F(Progress, WithoutAProfileTheStoredRowIsRead) {
  passed("simplified", "debit", "");
  const Json p = zatca_compliance_progress(db(), tenant_);
  EXPECT_EQ(p["required"], 6);
  EXPECT_EQ(p["passed"], 1);
  EXPECT_EQ(profile_rows(), 1);
}

}  // namespace
}  // namespace tavek::einvoice::detail
