#pragma once
// The checks a whole data document passes before the server takes it over (a client's save, a
// backup brought back), and the normalizers of a tenant's phone, entity type and activity. All are
// pure: no database, no state.
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json_text.h"

namespace tavek::store {

// At most 10 digit characters of the value, Arabic-Indic digits folded; everything else dropped.
std::string normalize_mobile_number(const Json& value);
// Empty (when allowed), or digits only, starting with 0, at most 10 of them.
bool valid_mobile_number(const Json& value, bool allow_empty = true);
// Empty (when allowed), or 05 and eight ASCII digits.
bool valid_tenant_mobile_number(const Json& value, bool allow_empty = false);
// One of the six entity types; "مؤسسة" for a blank value, "أخرى" for anything outside the set.
std::string normalize_entity_type(const Json& value);
// Trimmed, white-space runs as one blank, at most 120 characters.
std::string normalize_activity(const Json& value);

// Whether the text is a data address of a PNG, JPEG or WEBP image in Base64, the only images that
// logos and order photos may hold.
bool is_image_data_url(std::string_view text);

// The first refusal of the document's checks, in their fixed order, or pass. Never throws for the
// shape of the document.
Check validate_client_payload(const Json& data);

// An order's photo lists follow the technicians' rule, which lives in a library built on this one;
// that library installs it here before requests are served. The validator returns the accepted list
// and throws ValueError with its message. Until one is installed photo lists are not examined.
using PhotoListValidator = std::function<Json(const Json&)>;
void set_photo_list_validator(PhotoListValidator validator);

}  // namespace tavek::store
