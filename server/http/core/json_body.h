#pragma once
// Request bodies as the API reads them: JSON text within a size limit chosen by the path, read
// once; checked as JSON before any route is compared, and built into a value only when a route
// reads it, after its gate.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "server/http/core/message.h"
#include "server/http/core/server.h"

namespace tavek::http {

// The largest body a path takes: MAX_BODY_BYTES, lowered to 512 KiB for sign-in and sign-out
// paths, the owner's paths and the legal acceptance, and for the technicians' paths to 20 MiB when
// they name an order (photos travel there), else 512 KiB. The rule goes by the path alone, so it
// holds on a path that no route answers too.
std::int64_t body_limit(std::string_view path);

// The body's text by its Content-Length (absent: 0, which gives "{}" without reading), checked to
// be one JSON value without building it. A length that is not a whole number throws ValueError
// "طول الطلب غير صحيح"; a negative one or one over the limit RequestTooLarge "حجم الطلب يتجاوز
// الحد المسموح (<MiB> MB)"; bytes that are not UTF-8 JSON ValueError "صيغة JSON غير صحيحة".
std::string read_json_text(const Request& request, std::string_view path);

// A value grows to at most this many times the size of its text (and 64 KiB for any text).
inline constexpr std::size_t kBodyValueGrowth = 12;

// The value of a text that read_json_text gave, built within the bound above (past it
// RequestTooLarge with the path's message) and charged to the request's share of the memory
// budget (past it ServerBusy). Any JSON value is returned, not only objects.
Json parse_json_text(const Request& request, std::string_view path, std::string_view text);

// Both in one.
Json read_json_body(const Request& request, std::string_view path);

// The API's body plan (server.h): a POST or PUT to an /api/ path has its body read ahead, whole,
// when its Content-Length is a whole number within the path's limit, or when it is chunked (to
// that limit); a bad or oversized length reads nothing, and the route answers it as above.
BodyPlan api_body_plan(const Request& head);

}  // namespace tavek::http
