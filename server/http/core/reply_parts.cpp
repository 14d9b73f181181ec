#include "server/http/core/reply_parts.h"

#include <cstdio>

#include "base/text.h"

namespace tavek::http {

namespace {

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* rest = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  std::string zone = text::trim(rest);
  if (!zone.empty() && zone != "GMT" && zone != "UTC" && zone != "+0000" && zone != "-0000")
    return std::nullopt;
  return ::timegm(&tm);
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

}  // namespace tavek::http
