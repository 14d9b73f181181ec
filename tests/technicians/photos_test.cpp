/*
 * Checks the rule for a list of order photos: which lists are accepted, what is handed back, and
 * which message the first broken condition gives. Most cases call validate_photo_list directly,
 * and the last test reaches it through the document validator after installing it there.
 */
#include "server/technicians/photos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.h"
#include "server/store/client_validation.h"
#include "tests/support/refusal.h"

namespace tavek::technicians {
namespace {

// Pads with 'A' to the total length, prefix included.
std::string photo(const std::string& prefix, std::size_t total_chars) {
  std::string s = prefix;
  s.resize(total_chars, 'A');
  return s;
}

const std::string kPng = "data:image/png;base64,";

std::string refusal(const Json& value) {
  return tavek::testing::message_of([&] { validate_photo_list(value); });
}

TEST(PhotoListTest, AcceptsUpToFourRasterDataUrls) {
  EXPECT_EQ(validate_photo_list(nullptr), Json::array());
  EXPECT_EQ(validate_photo_list(Json::array()), Json::array());
  // Both limits are inclusive: four photos, the last of them exactly kMaxPhotoChars long.
  const Json four = Json::array(
      {kPng + "AA", "data:image/jpeg;base64,BB", "data:image/webp;base64,CC", photo(kPng, kMaxPhotoChars)});
  const Json copy = validate_photo_list(four);
  EXPECT_EQ(copy, four);
  // A list given up is handed back as it was; a refused one is left with its owner.
  Json given = four;
  // The rvalue call may take the list over, so the result is compared with the untouched original.
  EXPECT_EQ(validate_photo_list(std::move(given)), four);
  Json refused = Json::array({"data:image/gif;base64,R0"});
  EXPECT_THROW(validate_photo_list(std::move(refused)), ValueError);
  // Reading after the move is deliberate: checks must finish before anything is moved out.
  EXPECT_EQ(refused, Json::array({"data:image/gif;base64,R0"}));
}

// The list type is checked first, then the count, then each photo in turn, format before size.
// This is why swapping big and "bad" changes the message.
TEST(PhotoListTest, RefusalsInTheirOrder) {
  const std::string list_message = "قائمة الصور غير صحيحة";
  const std::string count_message = "الحد الأقصى 4 صور لكل قسم";
  const std::string format_message = "صيغة الصورة غير صحيحة؛ المسموح PNG أو JPEG أو WEBP";
  const std::string size_message = "حجم إحدى الصور كبير جدًا";
  const std::string big = photo(kPng, kMaxPhotoChars + 1);
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json("data:image/png;base64,AA"), list_message},
      {Json::object(), list_message},
      {Json::array({kPng, kPng, kPng, kPng, kPng}), count_message},
      {Json::array({kPng, "bad", "bad", "bad", "bad"}), count_message},
      {Json::array({"data:image/gif;base64,AA"}), format_message},
      {Json::array({"DATA:IMAGE/PNG;BASE64,AA"}), format_message},
      {Json::array({5}), format_message},
      {Json::array({big}), size_message},
      {Json::array({big, "bad"}), size_message},
      {Json::array({"bad", big}), format_message},
  };
  for (const auto& [value, message] : cases) EXPECT_EQ(refusal(value), message) << message;
}

TEST(PhotoListTest, TheDataDocumentValidatorUsesThisRuleOnceInstalled) {
  install_photo_list_validator();
  const Check c = store::validate_client_payload(json::parse(
      R"({"orders":[{"photosBefore":["data:image/png;base64,A"]},{"photosAfter":["1","2","3","4","5"]}]})"));
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.message, "الحد الأقصى 4 صور لكل قسم");
  EXPECT_EQ(store::validate_client_payload(json::parse(R"({"orders":[{"photosBefore":{}}]})")).message,
            "قائمة الصور غير صحيحة");
  // The installed validator is shared state, so it is removed again for the tests that follow.
  store::set_photo_list_validator(nullptr);
}

}  // namespace
}  // namespace tavek::technicians
