#pragma once
// Request bodies as the API reads them: JSON text within a size limit chosen by the path, read
// once, only when a router asks for it.
#include <cstdint>
#include <string_view>

#include "base/json_text.h"
#include "server/http/core/message.h"

namespace tavek::http {

// The largest body a path takes: MAX_BODY_BYTES, lowered to 512 KiB for sign-in and sign-out
// paths, the owner's paths and the legal acceptance, and for the technicians' paths to 20 MiB when
// they name an order (photos travel there), else 512 KiB. The rule goes by the path alone, so it
// holds on a path that no route answers too.
std::int64_t body_limit(std::string_view path);

// The body by its Content-Length (absent: 0, which gives the empty object without reading). A
// length that is not a whole number throws ValueError "طول الطلب غير صحيح"; a negative one or one
// over the limit RequestTooLarge "حجم الطلب يتجاوز الحد المسموح (<MiB> MB)"; bytes that are not
// UTF-8 JSON ValueError "صيغة JSON غير صحيحة". Any JSON value is returned, not only objects.
Json read_json_body(const Request& request, std::string_view path);

}  // namespace tavek::http
