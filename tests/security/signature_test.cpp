#include "server/security/signature.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "tests/support/refusal.h"

namespace tavek::security {
namespace {

const std::string kPrefix = "data:image/png;base64,";
const char* kFormat = "صيغة توقيع العميل غير صحيحة";
const char* kSize = "حجم توقيع العميل كبير جدًا";

std::string refusal(const Json& v) {
  const std::string refused = tavek::testing::message_of([&] { validate_signature(v); });
  return refused.empty() ? "<accepted>" : refused;
}

TEST(ValidateSignature, AcceptsBlankAndPngDataUrls) {
  EXPECT_EQ(validate_signature(Json()), "");
  EXPECT_EQ(validate_signature(""), "");
  EXPECT_EQ(validate_signature(false), "");
  EXPECT_EQ(validate_signature(kPrefix), kPrefix);
  EXPECT_EQ(validate_signature(kPrefix + "!!not base64!!"), kPrefix + "!!not base64!!");
  const std::string max = kPrefix + std::string(500000 - kPrefix.size(), 'A');
  EXPECT_EQ(validate_signature(max), max);
}

TEST(ValidateSignature, RefusesOtherFormatsBeforeSize) {
  EXPECT_EQ(refusal("DATA:IMAGE/PNG;BASE64,AAAA"), kFormat);
  EXPECT_EQ(refusal("data:image/jpeg;base64,AAAA"), kFormat);
  EXPECT_EQ(refusal("data:image/jpeg;base64," + std::string(600000, 'A')), kFormat);
  EXPECT_EQ(refusal(42), kFormat);
  EXPECT_EQ(refusal(kPrefix + std::string(500001 - kPrefix.size(), 'A')), kSize);
}

TEST(ValidateSignature, LengthCountsCharacters) {
  // 499978 two-byte characters after the prefix: 500000 characters, nearly a megabyte.
  const std::string arabic = kPrefix + [] {
    std::string s;
    for (std::size_t i = 0; i < 500000 - 22; ++i) s += "ب";
    return s;
  }();
  EXPECT_EQ(validate_signature(arabic).size(), arabic.size());
  EXPECT_EQ(refusal(arabic + "ب"), kSize);
}

}  // namespace
}  // namespace tavek::security
