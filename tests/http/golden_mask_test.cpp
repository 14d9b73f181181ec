// The golden run's masks stay narrow: what the scenario writes itself is compared as it is, and only
// what a run stamps or draws is replaced, the same value by the same placeholder.
#include "tests/http/golden_mask.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/support/scoped_tz.h"

namespace tavek::testing {
namespace {

class GoldenMaskTest : public ::testing::Test {
 protected:
  const ScopedTz zone_{"UTC"};
};

// Times relative to the run: the mask judges them against the real clock, so they are built from it.
std::string iso(double t, const char* form = "%Y-%m-%dT%H:%M:%S") {
  const std::time_t s = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char out[64];
  std::strftime(out, sizeof out, form, &tm);
  return out;
}

TEST_F(GoldenMaskTest, RunStampsAreMaskedWithTheirShapeAndFixedOnesAreKept) {
  const double now = static_cast<double>(std::time(nullptr));
  GoldenMask mask(now);
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"\"at\": \"" + iso(now) + "\"", "\"at\": \"<now ####-##-##T##:##:##>\""},
      {iso(now) + "+00:00", "<now ####-##-##T##:##:##+##:##>"},
      {iso(now, "%Y-%m-%d"), "<today>"},
      {iso(now + 30 * 86400, "%Y-%m-%d"), "<today+30d>"},
      {"expires " + std::to_string(static_cast<long long>(now) + 720 * 3600) + ".25", "expires <epoch+720h>"},
      {"[" + iso(now, "%H:%M:%S") + "] GET", "[<clock>] GET"},
      {"snap_" + iso(now, "%Y%m%d_%H%M%S") + ".db", "snap_<stamp ########_######>.db"},
      // Written by the scenario: years away from any run.
      {"\"date\": \"2021-02-01T10:00\", \"nextDate\": \"2099-01-01\"",
       "\"date\": \"2021-02-01T10:00\", \"nextDate\": \"2099-01-01\""},
      {"T10:00:00 and 1010101010 and 0551234567", "T10:00:00 and 1010101010 and 0551234567"},
      {"pbkdf2_sha256$120000$0a1b$ffee", "pbkdf2_sha256$120000$<salt-1>$<digest-1>"},
      {"id 123e4567-e89b-12d3-a456-426614174000.", "id <uuid-1>."},
      {"x223e4567-e89b-12d3-a456-426614174000", "x223e4567-e89b-12d3-a456-426614174000"},
  };
  for (const Case& c : cases) EXPECT_EQ(mask.mask(c.in), c.out) << c.in;
}

TEST_F(GoldenMaskTest, LearnedValuesKeepTheirPlaceholderEverywhere) {
  GoldenMask mask(static_cast<double>(std::time(nullptr)));
  const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
  mask.learn_members(R"({"token": ")" + token +
                     R"(", "n": 1, "list": [{"token": "second-token-of-the-run-xyz"}]})");
  EXPECT_EQ(mask.mask("Bearer " + token), "Bearer <token-1>");
  EXPECT_EQ(mask.mask("second-token-of-the-run-xyz " + token), "<token-2> <token-1>");
  EXPECT_EQ(mask.mask(crypto::sha256_hex(token)), "<token-1 sha256>");

  // A receipt's digest covers its server stamp; a contract's does not and stays as it is.
  mask.learn_members(R"([{"serverRecordedAt": "x", "serverHash": "aaaa1111bbbb"},
                         {"serverHash": "cccc2222dddd"}])");
  EXPECT_EQ(mask.mask("aaaa1111bbbb cccc2222dddd"), "<serverHash-1> cccc2222dddd");

  mask.learn_members(R"({"egsSerial": "1-TavekPro|2-v1|3-9D6B70B2E5"})");
  EXPECT_EQ(mask.mask("1-TavekPro|2-v1|3-9D6B70B2E5"), "1-TavekPro|2-v1|3-<egsSerialUid-1>");
}

}  // namespace
}  // namespace tavek::testing
