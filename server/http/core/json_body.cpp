#include "server/http/core/json_body.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/text.h"
#include "base/url_parts.h"
#include "server/config.h"
#include "server/http/core/memory_budget.h"

namespace tavek::http {

namespace {

constexpr std::int64_t kSmallBodyLimit = 524288;
constexpr std::int64_t kTechOrderBodyLimit = 20971520;
constexpr std::size_t kValueFloor = 65536;

// The announced length: absent is 0; a whole number too long for 64 bits is still a length, only far
// too large (or negative); none when it is no whole number.
std::optional<std::int64_t> declared_length(const Request& request) {
  std::string raw_len = request.header_text("Content-Length");
  if (raw_len.empty()) raw_len = "0";
  auto n = text::parse_int(raw_len);
  if (n) return n;
  std::string digits = text::trim(raw_len);
  bool negative = !digits.empty() && digits[0] == '-';
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.erase(0, 1);
  bool numeric = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  if (!numeric) return std::nullopt;
  return negative ? -1 : std::numeric_limits<std::int64_t>::max();
}

RequestTooLarge too_large(std::string_view path) {
  const std::int64_t limit = body_limit(path);
  return RequestTooLarge("حجم الطلب يتجاوز الحد المسموح (" +
                         std::to_string(std::max<std::int64_t>(1, limit / 1048576)) + " MB)");
}

bool is_chunked(std::string_view transfer_encoding) {
  return text::ends_with(text::ascii_lower(text::trim(transfer_encoding)), "chunked");
}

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

std::string read_json_text(const Request& request, std::string_view path) {
  const std::optional<std::int64_t> n = declared_length(request);
  if (!n) throw ValueError("طول الطلب غير صحيح");
  if (*n < 0 || *n > body_limit(path)) throw too_large(path);
  std::string bytes = *n == 0 ? std::string("{}") : request.read_body(static_cast<std::size_t>(*n));
  if (!text::is_valid_utf8(bytes)) throw ValueError("صيغة JSON غير صحيحة");
  if (bytes.empty()) bytes = "{}";
  if (!json::valid(bytes)) throw ValueError("صيغة JSON غير صحيحة");
  return bytes;
}

Json parse_json_text(const Request& request, std::string_view path, std::string_view text) {
  // A request built in memory has no share of its own: its value is charged while it is built.
  std::shared_ptr<MemoryCharge> charge = request.memory ? request.memory : std::make_shared<MemoryCharge>();
  json::ParseBound bound;
  bound.limit = kBodyValueGrowth * text.size() + kValueFloor;
  bound.charge = [&charge](std::size_t bytes) { charge->grow_or_throw(bytes); };
  try {
    return json::parse(text, bound);
  } catch (const json::GrowthLimit&) {
    throw too_large(path);
  } catch (const json::ParseError&) {
    throw ValueError("صيغة JSON غير صحيحة");
  }
}

Json read_json_body(const Request& request, std::string_view path) {
  const std::string text = read_json_text(request, path);
  return parse_json_text(request, path, text);
}

BodyPlan api_body_plan(const Request& head) {
  BodyPlan plan;
  if (head.method != "POST" && head.method != "PUT") return plan;
  const std::string path = url::target_path(head.target);
  if (!text::starts_with(path, "/api/")) return plan;
  const std::int64_t limit = body_limit(path);
  if (const std::string* te = head.header("Transfer-Encoding"); te && is_chunked(*te)) {
    plan.chunked = true;
    plan.limit = static_cast<std::size_t>(limit);
    return plan;
  }
  const std::optional<std::int64_t> n = declared_length(head);
  if (n && *n > 0 && *n <= limit) plan.length = static_cast<std::size_t>(*n);
  return plan;
}

}  // namespace tavek::http
