#pragma once
// What the technician app may show of the institution it works for: plain text fields and a logo
// only when it is an inline raster image of bounded size.
#include <cstdint>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::technicians {

inline constexpr std::size_t kMaxBrandingLogoChars = 950000;

// {"name", "type", "city", "logoData", "hasCustomLogo"} from the tenant's company profile, read on
// the caller's connection. A missing or unreadable profile gives empty members; a database error
// reaches the caller.
Json company_branding(store::Connection& c, std::int64_t tenant_id);

}  // namespace tavek::technicians
