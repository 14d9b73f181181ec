#include "server/technicians/bridge_relay.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http_client.h"
#include "base/text.h"
#include "base/url_parts.h"
#include "base/value.h"
#include "server/config.h"
#include "server/network/remote_paths.h"
#include "server/request_line.h"
#include "server/technicians/alerts.h"

namespace tavek::technicians {

namespace {

constexpr const char* kRefusal = "مسار relay غير مسموح";
constexpr const char* kFailure = "تعذر الوصول إلى خدمة تافك برو المحلية: ";

bool contains_ci(std::string_view haystack, std::string_view needle) {
  return text::ascii_lower(haystack).find(needle) != std::string::npos;
}

// The requested wait read whole by strtod after trimming; none when it is not a number.
std::optional<double> read_wait(const std::string& raw) {
  std::string t = text::trim(raw);
  if (t.empty()) return 0.0;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

// The listener refuses a longer request line; the relay is held to the same cap, so it never
// carries what a phone could not send directly.
bool fits_request_line(std::string_view method, std::string_view path) {
  constexpr std::string_view kVersion = " HTTP/1.1";
  return method.size() + 1 + path.size() + kVersion.size() <= server::MAX_REQUEST_LINE;
}

bool has_control(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

const std::string& tech_bridge_relay_marker() {
  static const std::string marker = encoding::hex_encode(crypto::random_bytes(32));
  return marker;
}

bool tech_bridge_relay_marker_matches(std::string_view value) {
  return !value.empty() && text::constant_time_equal(value, tech_bridge_relay_marker());
}

bool tech_bridge_relay_path_safe(std::string_view path) {
  if (path.empty() || path[0] != '/' || (path.size() > 1 && path[1] == '/')) return false;
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c >= 0x7F || c == '\\' || c == '#') return false;
  }
  std::string_view before = path.substr(0, path.find('?'));
  if (before.find(';') != std::string_view::npos) return false;
  for (const char* escape : {"%2e", "%2f", "%5c"}) {
    if (contains_ci(before, escape)) return false;
  }
  std::size_t start = 1;
  while (start <= before.size()) {
    std::size_t slash = before.find('/', start);
    if (slash == std::string_view::npos) slash = before.size();
    std::string_view segment = before.substr(start, slash - start);
    if (segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  return true;
}

bool tech_bridge_relay_route_allowed(std::string_view p, std::string_view m) {
  return network::remote_api_route_allowed(p, m);
}

std::string tech_bridge_cap_alert_wait(const std::string& path, double cap) {
  std::size_t q = path.find('?');
  std::string base = path.substr(0, q);
  std::string query = q == std::string::npos ? std::string() : path.substr(q + 1);
  // Names in the order they first appear, each with its values.
  std::vector<std::pair<std::string, std::vector<std::string>>> fields;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string_view piece = std::string_view(query).substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string name = url::form_decode(piece.substr(0, eq));
    std::string val = eq == std::string_view::npos ? std::string() : url::form_decode(piece.substr(eq + 1));
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
    if (it == fields.end()) {
      fields.push_back({name, {val}});
    } else {
      it->second.push_back(val);
    }
    if (amp == query.size()) break;
  }
  auto it = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "wait"; });
  std::string requested = it == fields.end() ? std::string("0") : it->second.front();
  // A wait that does not read would leave the route's own default, far beyond the cap.
  auto wait = read_wait(requested);
  double w = !wait ? cap : std::isnan(*wait) ? 0.0 : std::clamp(*wait, 0.0, cap);
  std::string written = json::format_double(w);
  if (it == fields.end()) {
    fields.push_back({"wait", {written}});
  } else {
    it->second = {written};
  }
  // The route ignores the wait of a poll whose since it cannot read; it goes with the since the
  // route would take for it.
  if (!alert_poll_since_reads(path)) {
    auto since = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "since"; });
    if (since != fields.end()) since->second = {"0"};
  }
  std::string out = base + "?";
  bool first = true;
  for (const auto& [name, values] : fields) {
    for (const auto& v : values) {
      if (!first) out += '&';
      first = false;
      out += url::form_encode(name) + "=" + url::form_encode(v);
    }
  }
  return out;
}

RelayAnswer tech_bridge_local_call(const Json& item) {
  if (!item.is_object()) throw std::invalid_argument("relayed request is not a JSON object");
  const auto& cfg = server::config();
  std::string method = text::ascii_upper(value::text_or_empty(item, "method"));
  if (method.empty()) method = "GET";
  std::string path = value::text_or_empty(item, "path");

  // Checked on the exact text first: a path that another reader could take for a different one
  // never reaches the list.
  if (!tech_bridge_relay_path_safe(path)) return relay_error_answer(403, kRefusal);
  if (method == "GET" && text::starts_with(path, "/api/tech/alerts")) {
    path = tech_bridge_cap_alert_wait(path, static_cast<double>(cfg.TECH_GATEWAY_LEGACY_ALERT_WAIT));
  }
  if (!fits_request_line(method, path) ||
      !tech_bridge_relay_route_allowed(path.substr(0, path.find('?')), method)) {
    return relay_error_answer(403, kRefusal);
  }

  http_client::Request req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(cfg.PORT) + path;
  req.headers = {{"Accept", "application/json"},
                 {"User-Agent", "TavekPro-TechBridge-Local"},
                 {kRelayMarkerHeader, tech_bridge_relay_marker()}};
  std::string auth = text::trim(value::text_or_empty(item, "authorization"));
  if (text::starts_with(auth, "Bearer ") && !has_control(auth))
    req.headers.push_back({"Authorization", auth});
  std::string encoded = value::text_or_empty(item, "bodyBase64");
  if (!encoded.empty()) {
    if (auto body = encoding::base64_decode_skipping(encoded)) {
      req.body = std::move(*body);
      req.headers.push_back({"Content-Type", "application/json"});
    }
  }
  std::int64_t ms = method == "PUT" ? 32000 : 20000;
  req.connect_timeout_ms = ms;
  req.idle_timeout_ms = ms;
  req.body_cap = kRelayAnswerCap;
  req.proxy = http_client::Proxy::None;

  http_client::Reply reply;
  try {
    reply = http_client::perform(req);
  } catch (const std::exception& e) {
    return relay_error_answer(503, std::string(kFailure) + e.what());
  }
  std::string type = reply.header("Content-Type").value_or("");
  if (type.empty()) type = kRelayJsonContentType;
  return {reply.status, type, std::move(reply.body)};
}

}  // namespace tavek::technicians
