#pragma once
// The request handler: one object per connection, on that connection's thread. It admits or refuses
// the request (Host, Origin, the allow-list for other devices), serves the static pages, reads JSON
// bodies within their limits, writes JSON replies and runs the API routers inside the error guard.
// Every reply passes through end_headers, which adds the caching and security headers.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "server/http/core/message.h"
#include "server/security/request_view.h"

namespace tavek::http {

namespace detail {
// True for a loopback address (127.0.0.0/8, ::1, an IPv4-mapped loopback); a zone id after "%" is
// ignored; anything that is not an address is false.
bool loopback_ip(std::string_view address);
// The host of a Host-style header value: bracketed IPv6 without brackets, otherwise the text before
// the last ":"; lower case, trailing dots removed.
std::string header_host_name(std::string_view value, bool trim_after_port = false);
// Standard reason phrase of a status code.
std::string reason_phrase(int status);
// The content type served for a file name.
std::string content_type_for(const std::filesystem::path& file);
}  // namespace detail

class Handler {
 public:
  Handler(const Request& request, Reply& reply);

  // Runs the method handler for the request (GET, POST, PUT, HEAD; 501 for any other method).
  void handle();

  const Request& request() const { return req_; }
  Reply& reply() { return reply_; }
  // The request path: the target's path component, without query, never percent-decoded.
  const std::string& path() const { return path_; }
  // What the security layer reads of this request (headers, peer, target).
  const security::RequestView& view() const { return view_; }

  // Admission.
  bool socket_is_loopback() const;
  std::string forwarded_host() const;
  std::string host_name() const;
  bool is_public_gateway_request() const;
  bool is_local_request() const;
  // A request the technicians' bridge relayed from the gateway: loopback peer, exact marker.
  bool is_relayed_request() const { return view_.relayed; }
  bool request_host_allowed() const;
  bool origin_allowed() const;
  bool remote_route_allowed(std::string_view p, std::string_view method) const;
  void deny_remote(std::string_view p);

  // Static pages and the reply frame.
  std::filesystem::path translate_path(std::string_view target) const;
  void log_message(const std::string& message) const;
  void send_response(int status, const std::string& reason = {});
  void send_header(std::string name, std::string value);
  void end_headers();
  void send_error(int status, const std::string& reason = {});

  // JSON replies and bodies.
  void json(int status = 200, const Json& payload = nullptr);
  void json(const Json& payload) { json(200, payload); }
  Json body();
  // Runs a route; a value error becomes 400, an oversized body 413, anything else 500 with a trace
  // id that the error log carries too.
  void api_guard(const std::function<void()>& route);

  void do_GET();
  void do_POST();
  void do_PUT();
  void do_HEAD();

  // The routers.
  void api_get(const std::string& p);
  void api_post(const std::string& p);
  void api_put(const std::string& p);

 private:
  void serve_write(const char* method, void (Handler::*route)(const std::string&));
  void send_static(bool with_body);
  void write_body(std::string_view bytes);

  const Request& req_;
  Reply& reply_;
  std::string path_;
  security::RequestView view_;
  bool head_only_ = false;
};

// The common headers that every reply ends with, in their order.
const std::vector<Header>& common_headers();

// The handler as the listener calls it, and its version of the listener's own error replies.
void handle_request(const Request& request, Reply& reply);
void listener_error_reply(const Request& partial, Reply& reply, int status, const std::string& reason);

}  // namespace tavek::http
