#pragma once
// The rule every list of work-order photos obeys: at most four raster data URLs of bounded size.
#include "base/json_text.h"

namespace tavek::technicians {

inline constexpr std::size_t kMaxPhotosPerList = 4;
inline constexpr std::size_t kMaxPhotoChars = 2100000;

// A new list of the same texts (null gives an empty list). Throws ValueError "قائمة الصور غير صحيحة"
// for a value that is not a list, "الحد الأقصى 4 صور لكل قسم" for more than four entries (before any
// entry is examined), then per entry in order "صيغة الصورة غير صحيحة؛ المسموح PNG أو JPEG أو WEBP" for
// one that is not a PNG, JPEG or WEBP data URL and "حجم إحدى الصور كبير جدًا" for one longer than
// 2,100,000 characters. The Base64 content is not decoded.
Json validate_photo_list(const Json& value);
// The same rule on a list the caller gives up: the accepted list is handed back without a copy.
Json validate_photo_list(Json&& value);

// Lets the data-document validator of the store judge order photos by this rule. Called once at start.
void install_photo_list_validator();

}  // namespace tavek::technicians
