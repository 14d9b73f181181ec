#include "server/http/core/json_body.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/text.h"
#include "server/config.h"

namespace tavek::http {

namespace {

constexpr std::int64_t kSmallBodyLimit = 524288;
constexpr std::int64_t kTechOrderBodyLimit = 20971520;

}  // namespace

std::int64_t body_limit(std::string_view p) {
  std::int64_t limit = server::config().MAX_BODY_BYTES;
  if (text::ends_with(p, "/login") || text::ends_with(p, "/logout") || text::starts_with(p, "/api/admin/") ||
      text::ends_with(p, "/legal/accept")) {
    limit = std::min<std::int64_t>(limit, kSmallBodyLimit);
  } else if (text::starts_with(p, "/api/tech/")) {
    limit = std::min<std::int64_t>(
        limit, p.find("/orders/") != std::string_view::npos ? kTechOrderBodyLimit : kSmallBodyLimit);
  }
  return limit;
}

Json read_json_body(const Request& request, std::string_view path) {
  std::string raw_len = request.header_text("Content-Length");
  if (raw_len.empty()) raw_len = "0";
  auto n = text::parse_int(raw_len);
  if (!n) {
    // A whole number too long for 64 bits is still a length, only far too large (or negative).
    std::string digits = text::trim(raw_len);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.erase(0, 1);
    bool numeric = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
    if (!numeric) throw ValueError("طول الطلب غير صحيح");
    n = negative ? -1 : std::numeric_limits<std::int64_t>::max();
  }
  const std::int64_t limit = body_limit(path);
  if (*n < 0 || *n > limit) {
    throw RequestTooLarge("حجم الطلب يتجاوز الحد المسموح (" +
                          std::to_string(std::max<std::int64_t>(1, limit / 1048576)) + " MB)");
  }
  std::string bytes = *n == 0 ? std::string("{}") : request.read_body(static_cast<std::size_t>(*n));
  if (!text::is_valid_utf8(bytes)) throw ValueError("صيغة JSON غير صحيحة");
  if (bytes.empty()) bytes = "{}";
  auto parsed = json::try_parse(bytes);
  if (!parsed) throw ValueError("صيغة JSON غير صحيحة");
  // Moved, not copied: the body of a whole-document save is a large tree.
  return std::move(*parsed);
}

}  // namespace tavek::http
