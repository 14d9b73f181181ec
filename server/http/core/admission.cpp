#include "server/http/core/admission.h"

#include <set>

#include "base/json_text.h"
#include "base/text.h"
#include "base/url_parts.h"
#include "server/http/core/handler.h"
#include "server/http/core/reply_parts.h"
#include "server/network/network_settings.h"
#include "server/network/remote_paths.h"
#include "server/technicians/bridge_relay.h"

namespace tavek::http {

std::string header_host_name(std::string_view value, bool trim_after_port) {
  std::string s = text::trim(value);
  std::size_t close = s.find(']');
  if (!s.empty() && s[0] == '[' && close != std::string::npos) {
    s = s.substr(1, close - 1);
  } else if (std::size_t colon = s.rfind(':'); colon != std::string::npos) {
    s = s.substr(0, colon);
  }
  if (trim_after_port) s = text::trim(s);
  return text::strip_trailing(text::ascii_lower(s), '.');
}

bool socket_is_loopback(const Request& request) { return url::loopback_ip(request.peer_host); }

std::string forwarded_host(const Request& request) {
  if (!socket_is_loopback(request)) return "";
  std::string raw = request.header_text("X-Forwarded-Host");
  std::string first = text::trim(std::string_view(raw).substr(0, raw.find(',')));
  if (first.empty()) return "";
  return header_host_name(first);
}

std::string host_name(const Request& request) {
  std::string raw = request.header_text("Host");
  if (raw.empty()) return "";
  return header_host_name(raw);
}

bool is_public_gateway_request(const Request& request) {
  std::string ph = network::public_url_host();
  return !ph.empty() && (ph == host_name(request) || ph == forwarded_host(request));
}

bool is_relayed_request(const Request& request) {
  return socket_is_loopback(request) &&
         technicians::tech_bridge_relay_marker_matches(request.header_text(technicians::kRelayMarkerHeader));
}

bool is_local_request(const Request& request, bool relayed) {
  return socket_is_loopback(request) && !relayed && !is_public_gateway_request(request);
}

bool request_host_allowed(const Request& request) {
  std::string raw = text::trim(request.header_text("Host"));
  if (raw.empty()) return false;
  std::string host = header_host_name(raw, true);
  std::string fh = forwarded_host(request);
  auto fixed = [](const std::string& h) { return h == "localhost" || h == "127.0.0.1" || h == "::1"; };
  if (fixed(host) || (!fh.empty() && fixed(fh))) return true;
  // The LAN address and the public host are looked up only when the fixed names do not decide.
  std::set<std::string> allowed;
  std::string lan = text::ascii_lower(network::private_lan_ip());
  if (!lan.empty()) allowed.insert(lan);
  std::string ph = network::public_url_host();
  if (!ph.empty()) allowed.insert(ph);
  return allowed.count(host) || (!fh.empty() && allowed.count(fh));
}

bool origin_allowed(const Request& request) {
  std::string origin = text::trim(request.header_text("Origin"));
  if (origin.empty()) return true;
  auto parts = url::split_url(origin);
  if (!parts) return false;
  std::string oh = parts->hostname();
  std::string fh = forwarded_host(request);
  std::string hh = fh.empty() ? host_name(request) : fh;
  return oh == hh;
}

bool remote_route_allowed(const Handler& handler, std::string_view p, std::string_view m) {
  if (handler.is_local_request()) return true;
  if (m == "GET" && (p == "/tavek_logo.svg" || p == "/legal" || p == "/legal.html")) return true;
  if (!network::mobile_access_enabled()) return false;
  if (m == "GET" && (p == "/technician" || p == "/tech" || p == "/technician.html")) return true;
  if (m == "GET" && (p == "/institution-mobile" || p == "/institution-mobile.html")) return true;
  return network::remote_api_route_allowed(p, m);
}

void deny_remote(Handler& handler, std::string_view p) {
  if (text::starts_with(p, "/api/")) {
    Json e = Json::object();
    e["error"] = "هذا المسار متاح فقط على كمبيوتر المؤسسة";
    handler.json(403, e);
    return;
  }
  const std::string& page = refusal_page();
  handler.send_response(403);
  handler.send_header("Content-Type", "text/html; charset=utf-8");
  handler.send_header("Content-Length", std::to_string(page.size()));
  handler.end_headers();
  handler.write_body(page);
}

}  // namespace tavek::http
