#pragma once
// The fixed parts that replies are made of: HTTP dates, reason phrases, the headers
// every reply ends with, and the two HTML pages the handler answers with itself (the refusal page
// for other devices and the framework's error page).
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "server/http/core/message.h"

namespace tavek::http {

// An HTTP date in UTC: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t);
// Seconds since the epoch of such a date (the zone may also be UTC, +0000, -0000 or absent); none
// for any other text.
std::optional<std::time_t> parse_http_date(const std::string& text);

// Standard reason phrase of a status code; "" for a code without one.
std::string reason_phrase(int status);

// The common headers that every reply ends with, in their order.
const std::vector<Header>& common_headers();

// The page a browser on another device gets for a path that stays on the institution's computer.
const std::string& refusal_page();
// The framework's error page for a status and its reason, the reason HTML-escaped.
std::string error_page(int status, const std::string& reason);

}  // namespace tavek::http
