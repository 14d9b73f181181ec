#include "server/http/core/handler.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "base/clock.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/url_parts.h"
#include "base/value.h"
#include "server/config.h"
#include "server/http/core/error_log.h"
#include "server/http/network_access.h"
#include "server/http/router.h"
#include "server/network/remote_paths.h"
#include "server/technicians/bridge_relay.h"

namespace tavek::http {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSmallBodyLimit = 524288;
constexpr std::size_t kTechOrderBodyLimit = 20971520;

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Seconds since the epoch of an HTTP date in UTC ("Sun, 06 Nov 1994 08:49:37 GMT"); none otherwise.
std::optional<std::time_t> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* rest = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  std::string zone = text::trim(rest);
  if (!zone.empty() && zone != "GMT" && zone != "UTC" && zone != "+0000" && zone != "-0000")
    return std::nullopt;
  return ::timegm(&tm);
}

std::string strip_trailing_dots(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

bool within(const fs::path& target, const fs::path& root) {
  auto t = target.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++t) {
    if (t == target.end() || *t != *r) return false;
  }
  return true;
}

const std::string& refusal_page() {
  static const std::string page =
      "<!doctype html><html lang=\"ar\" dir=\"rtl\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>تافك برو</title>"
      "<style>body{font-family:'Segoe UI',Tahoma,Arial;background:#f5fbff;color:#18384e;margin:0;"
      "display:grid;place-items:center;min-height:100vh;padding:24px}"
      ".c{max-width:520px;background:#fff;border:1px solid #dcecf4;border-radius:22px;padding:28px;"
      "box-shadow:0 24px 70px #226a8d1c;text-align:center}.m{font-size:38px}h2{margin:8px 0}"
      "p{color:#71879a;line-height:1.9}.b{display:inline-block;background:#eefaff;color:#0b91c1;"
      "border-radius:999px;padding:7px 11px;font-weight:800;font-size:12px}</style></head>"
      "<body><div class=\"c\"><div class=\"m\"><img src=\"/tavek_logo.svg?v=0990\" alt=\"تافك برو\" "
      "width=\"64\" height=\"64\" style=\"width:64px;height:64px;object-fit:contain\"></div>"
      "<h2>الوصول غير متاح من هذا الجهاز</h2>"
      "<p>فعّل «دخول الفني من الجوال» من إعدادات تافك برو على كمبيوتر المؤسسة. بوابة الفني وبوابة المؤسسة "
      "للجوال فقط يمكن تفعيلهما من الشبكة. لوحة المالك تبقى على خادم المالك المستقل.</p>"
      "<span class=\"b\">TAVEK PRO • Secure LAN Access</span></div></body></html>";
  return page;
}

std::string error_page(int status, const std::string& reason) {
  std::string escaped;
  for (char c : reason) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  std::string code = std::to_string(status);
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Error "
         "response</title></head>\n"
         "<body>\n<h1>Error response</h1>\n<p>Error code: " +
         code + "</p>\n<p>Message: " + escaped + ".</p>\n</body>\n</html>\n";
}

Json error_object(const std::string& message) {
  Json e = Json::object();
  e["error"] = message;
  return e;
}

}  // namespace

namespace detail {

bool loopback_ip(std::string_view address) {
  std::string text(address.substr(0, address.find('%')));
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(std::begin(loop), std::end(loop), v6.s6_addr)) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(std::begin(mapped), std::end(mapped), v6.s6_addr) && v6.s6_addr[12] == 127;
}

std::string header_host_name(std::string_view value, bool trim_after_port) {
  std::string s = text::trim(value);
  std::size_t close = s.find(']');
  if (!s.empty() && s[0] == '[' && close != std::string::npos) {
    s = s.substr(1, close - 1);
  } else if (std::size_t colon = s.rfind(':'); colon != std::string::npos) {
    s = s.substr(0, colon);
  }
  if (trim_after_port) s = text::trim(s);
  return strip_trailing_dots(text::ascii_lower(s));
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string content_type_for(const fs::path& file) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain"},
  };
  std::string ext = text::ascii_lower(file.extension().string());
  for (const auto& [e, t] : types) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

}  // namespace detail

const std::vector<Header>& common_headers() {
  static const std::vector<Header> headers = {
      {"Cache-Control", "no-store, no-cache, must-revalidate, max-age=0"},
      {"Pragma", "no-cache"},
      {"Expires", "0"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Permissions-Policy", "camera=(self), microphone=(), geolocation=()"},
      {"Content-Security-Policy",
       "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; "
       "style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; frame-ancestors 'none'; "
       "object-src 'none'; base-uri 'self'; form-action 'self'"},
  };
  return headers;
}

Handler::Handler(const Request& request, Reply& reply) : req_(request), reply_(reply) {
  path_ = url::target_path(req_.target);
  const Request* r = &req_;
  view_.header = [r](std::string_view name) { return r->header_text(name); };
  view_.peer_host = req_.peer_host;
  view_.target = req_.target;
  view_.relayed = socket_is_loopback() && technicians::tech_bridge_relay_marker_matches(
                                              req_.header_text(technicians::kRelayMarkerHeader));
}

void Handler::handle() {
  const std::string& m = req_.method;
  if (m == "GET") {
    do_GET();
  } else if (m == "POST") {
    do_POST();
  } else if (m == "PUT") {
    do_PUT();
  } else if (m == "HEAD") {
    do_HEAD();
  } else {
    send_error(501, "Not Implemented");
  }
}

// ---- Admission ----

bool Handler::socket_is_loopback() const { return detail::loopback_ip(req_.peer_host); }

std::string Handler::forwarded_host() const {
  if (!socket_is_loopback()) return "";
  std::string raw = req_.header_text("X-Forwarded-Host");
  std::string first = text::trim(std::string_view(raw).substr(0, raw.find(',')));
  if (first.empty()) return "";
  return detail::header_host_name(first);
}

std::string Handler::host_name() const {
  std::string raw = req_.header_text("Host");
  if (raw.empty()) return "";
  return detail::header_host_name(raw);
}

bool Handler::is_public_gateway_request() const {
  std::string ph = detail::public_url_host();
  return !ph.empty() && (ph == host_name() || ph == forwarded_host());
}

bool Handler::is_local_request() const {
  return socket_is_loopback() && !view_.relayed && !is_public_gateway_request();
}

bool Handler::request_host_allowed() const {
  std::string raw = text::trim(req_.header_text("Host"));
  if (raw.empty()) return false;
  std::string host = detail::header_host_name(raw, true);
  std::string fh = forwarded_host();
  auto fixed = [](const std::string& h) { return h == "localhost" || h == "127.0.0.1" || h == "::1"; };
  if (fixed(host) || (!fh.empty() && fixed(fh))) return true;
  // The LAN address and the public host are looked up only when the fixed names do not decide.
  std::set<std::string> allowed;
  std::string lan = text::ascii_lower(detail::private_lan_ip());
  if (!lan.empty()) allowed.insert(lan);
  std::string ph = detail::public_url_host();
  if (!ph.empty()) allowed.insert(ph);
  return allowed.count(host) || (!fh.empty() && allowed.count(fh));
}

bool Handler::origin_allowed() const {
  std::string origin = text::trim(req_.header_text("Origin"));
  if (origin.empty()) return true;
  auto parts = url::split_url(origin);
  if (!parts) return false;
  std::string oh = parts->hostname();
  std::string fh = forwarded_host();
  std::string hh = fh.empty() ? host_name() : fh;
  return oh == hh;
}

bool Handler::remote_route_allowed(std::string_view p, std::string_view m) const {
  if (is_local_request()) return true;
  if (m == "GET" && (p == "/tavek_logo.svg" || p == "/legal" || p == "/legal.html")) return true;
  if (!mobile_access_enabled()) return false;
  if (m == "GET" && (p == "/technician" || p == "/tech" || p == "/technician.html")) return true;
  if ((m == "GET" || m == "POST" || m == "PUT") && text::starts_with(p, "/api/tech/")) return true;
  if (m == "GET" && (p == "/institution-mobile" || p == "/institution-mobile.html")) return true;
  if (m == "POST" && (p == "/api/client/login" || p == "/api/client/logout")) return true;
  if (m == "GET" && (p == "/api/client/session" || p == "/api/client/data")) return true;
  return m == "POST" && network::order_action_id(p).has_value();
}

void Handler::deny_remote(std::string_view p) {
  if (text::starts_with(p, "/api/")) {
    json(403, error_object("هذا المسار متاح فقط على كمبيوتر المؤسسة"));
    return;
  }
  const std::string& page = refusal_page();
  send_response(403);
  send_header("Content-Type", "text/html; charset=utf-8");
  send_header("Content-Length", std::to_string(page.size()));
  end_headers();
  write_body(page);
}

// ---- Static pages and the reply frame ----

fs::path Handler::translate_path(std::string_view target) const {
  std::string rel = url::target_path(target);
  rel.erase(0, rel.find_first_not_of('/') == std::string::npos ? rel.size() : rel.find_first_not_of('/'));
  if (rel.empty() || rel == "client") {
    rel = "client.html";
  } else if (rel == "owner") {
    rel = "owner.html";
  } else if (rel == "technician" || rel == "tech") {
    rel = "technician.html";
  } else if (rel == "institution-mobile" || rel == "institution-mobile.html") {
    rel = "institution_mobile.html";
  } else if (rel == "legal") {
    rel = "legal.html";
  }
  // Backslashes separate folders on the system this was designed for; treat them the same here so
  // that a path climbing with them is refused rather than read as an odd file name.
  for (char& c : rel) {
    if (c == '\\') c = '/';
  }
  // A name the file system cannot hold (a segment or a whole path beyond its limits) names no file:
  // it gets the same 404 as any missing one.
  std::error_code ec;
  fs::path root = fs::weakly_canonical(server::config().WEB, ec);
  if (ec) root = server::config().WEB;
  fs::path rel_path(rel);
  if (rel_path.is_absolute()) return root / "__blocked__";
  fs::path target_file = fs::weakly_canonical(root / rel_path, ec);
  if (!ec && within(target_file, root)) return target_file;
  return root / "__blocked__";
}

void Handler::log_message(const std::string& message) const {
  std::tm tm = clock::local_tm(clock::now());
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d] ", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp + message + "\n";
  // One write per line: lines of concurrent requests never interleave and no lock is shared.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Handler::send_response(int status, const std::string& reason) {
  log_message("\"" + req_.request_line + "\" " + std::to_string(status) + " -");
  reply_.start(status, reason.empty() ? detail::reason_phrase(status) : reason);
  reply_.add_header("Server", server::SERVER_VERSION);
  reply_.add_header("Date", http_date(static_cast<std::time_t>(clock::now())));
}

void Handler::send_header(std::string name, std::string value) {
  reply_.add_header(std::move(name), std::move(value));
}

void Handler::end_headers() {
  for (const auto& h : common_headers()) reply_.add_header(h.name, h.value);
  reply_.finish_headers();
}

void Handler::send_error(int status, const std::string& reason) {
  std::string message = reason.empty() ? detail::reason_phrase(status) : reason;
  log_message("code " + std::to_string(status) + ", message " + message);
  send_response(status, message);
  send_header("Connection", "close");
  std::string page;
  if (status >= 200 && status != 204 && status != 304) {
    page = error_page(status, message);
    send_header("Content-Type", "text/html;charset=utf-8");
    send_header("Content-Length", std::to_string(page.size()));
  }
  end_headers();
  write_body(page);
}

void Handler::write_body(std::string_view bytes) {
  if (!head_only_ && !bytes.empty()) reply_.write(bytes);
}

void Handler::send_static(bool with_body) {
  fs::path file = translate_path(req_.target);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    send_error(404, "File not found");
    return;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    send_error(404, "File not found");
    return;
  }
  std::ostringstream data;
  data << in.rdbuf();
  std::string bytes = data.str();

  const std::string* ims = req_.header("If-Modified-Since");
  if (ims && !req_.header("If-None-Match")) {
    if (auto since = parse_http_date(*ims); since && st.st_mtime <= *since) {
      send_response(304);
      end_headers();
      return;
    }
  }
  send_response(200);
  send_header("Content-Type", detail::content_type_for(file));
  send_header("Content-Length", std::to_string(bytes.size()));
  send_header("Last-Modified", http_date(st.st_mtime));
  end_headers();
  if (with_body) write_body(bytes);
}

// ---- JSON replies and bodies ----

void Handler::json(int status, const Json& payload) {
  std::string body = value::is_blank(payload) ? std::string("{}") : json::spaced(payload);
  send_response(status);
  send_header("Content-Type", "application/json; charset=utf-8");
  send_header("Content-Length", std::to_string(body.size()));
  send_header("Cache-Control", "no-store");
  end_headers();
  write_body(body);
}

Json Handler::body() {
  std::string raw_len = req_.header_text("Content-Length");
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
  std::int64_t limit = server::config().MAX_BODY_BYTES;
  const std::string& p = path_;
  if (text::ends_with(p, "/login") || text::ends_with(p, "/logout") || text::starts_with(p, "/api/admin/") ||
      text::ends_with(p, "/legal/accept")) {
    limit = std::min<std::int64_t>(limit, kSmallBodyLimit);
  } else if (text::starts_with(p, "/api/tech/")) {
    limit = std::min<std::int64_t>(
        limit, p.find("/orders/") != std::string::npos ? kTechOrderBodyLimit : kSmallBodyLimit);
  }
  if (*n < 0 || *n > limit) {
    throw RequestTooLarge("حجم الطلب يتجاوز الحد المسموح (" +
                          std::to_string(std::max<std::int64_t>(1, limit / 1048576)) + " MB)");
  }
  std::string bytes = *n == 0 ? std::string("{}") : req_.read_body(static_cast<std::size_t>(*n));
  if (!text::is_valid_utf8(bytes)) throw ValueError("صيغة JSON غير صحيحة");
  if (bytes.empty()) bytes = "{}";
  auto parsed = json::try_parse(bytes);
  if (!parsed) throw ValueError("صيغة JSON غير صحيحة");
  return *parsed;
}

void Handler::api_guard(const std::function<void()>& route) {
  try {
    route();
    return;
  } catch (const ClientGone&) {
    throw;
  } catch (const RequestTooLarge& e) {
    reply_.reset();
    json(413, error_object(e.what()));
  } catch (const ValueError& e) {
    reply_.reset();
    json(400, error_object(e.what()));
  } catch (...) {
    std::string rid = log_server_exception(*this, std::current_exception());
    // A route that fails after it wrote its reply (a failed commit) must not report that reply.
    reply_.reset();
    json(500, error_object("حدث خطأ داخلي. رقم التتبع: " + rid));
  }
}

void Handler::do_GET() {
  if (!request_host_allowed()) {
    send_error(421, "Misdirected Request");
    return;
  }
  if (!remote_route_allowed(path_, "GET")) {
    deny_remote(path_);
    return;
  }
  if (text::starts_with(path_, "/api/")) {
    api_guard([this] { api_get(path_); });
    return;
  }
  send_static(true);
}

void Handler::do_POST() { serve_write("POST", &Handler::api_post); }

void Handler::do_PUT() { serve_write("PUT", &Handler::api_put); }

// POST and PUT pass the same checks; only API paths take them.
void Handler::serve_write(const char* method, void (Handler::*route)(const std::string&)) {
  if (!request_host_allowed() || !origin_allowed()) {
    send_error(403, "Request origin rejected");
    return;
  }
  if (!remote_route_allowed(path_, method)) {
    deny_remote(path_);
    return;
  }
  if (text::starts_with(path_, "/api/")) {
    api_guard([this, route] { (this->*route)(path_); });
    return;
  }
  send_error(405);
}

void Handler::do_HEAD() {
  head_only_ = true;
  if (!request_host_allowed()) {
    send_error(421, "Misdirected Request");
    return;
  }
  if (!remote_route_allowed(path_, "GET")) {
    deny_remote(path_);
    return;
  }
  send_static(false);
}

void Handler::api_get(const std::string& p) { get_routes().dispatch(*this, p); }
void Handler::api_post(const std::string& p) { post_routes().dispatch(*this, p); }
void Handler::api_put(const std::string& p) { put_routes().dispatch(*this, p); }

void handle_request(const Request& request, Reply& reply) {
  Handler h(request, reply);
  h.handle();
}

void listener_error_reply(const Request& partial, Reply& reply, int status, const std::string& reason) {
  Handler h(partial, reply);
  h.send_error(status, reason);
}

}  // namespace tavek::http
