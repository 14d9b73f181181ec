/*
 * Both overloads run one shared check before they return the list, copied or moved, and the
 * copying one is what the store is handed to judge photos with.
 */
#include "server/technicians/photos.h"

#include "base/errors.h"
#include "base/text.h"
#include "server/store/client_validation.h"

namespace tavek::technicians {

namespace {

// Throws the first rule the list breaks; null passes.
void check_photo_list(const Json& value) {
  if (value.is_null()) return;
  if (!value.is_array()) throw ValueError("قائمة الصور غير صحيحة");
  if (value.size() > kMaxPhotosPerList) throw ValueError("الحد الأقصى 4 صور لكل قسم");
  for (const Json& entry : value) {
    // The kind is tested first because get_ref throws its own type error on a number or null
    // entry, which would hide the ValueError.
    if (!entry.is_string() || !store::is_image_data_url(entry.get_ref<const std::string&>())) {
      throw ValueError("صيغة الصورة غير صحيحة؛ المسموح PNG أو JPEG أو WEBP");
    }
    if (text::length(entry.get_ref<const std::string&>()) > kMaxPhotoChars) {
      throw ValueError("حجم إحدى الصور كبير جدًا");
    }
  }
}

}  // namespace

Json validate_photo_list(const Json& value) {
  check_photo_list(value);
  return value.is_null() ? Json::array() : value;
}

// The check only reads, so a rejected list is still whole in the caller's hands.
Json validate_photo_list(Json&& value) {
  check_photo_list(value);
  return value.is_null() ? Json::array() : std::move(value);
}

void install_photo_list_validator() {
  store::set_photo_list_validator([](const Json& value) { return validate_photo_list(value); });
}

}  // namespace tavek::technicians
