#pragma once
// The request handler: one object per connection, on that connection's thread. It runs admission
// (admission.h), hands /api/ paths to the routers inside the error guard (error_guard.h) and
// serves every other GET or HEAD as a static page (static_pages.h). It is also the reply frame the
// routes write through: every reply passes through end_headers, which adds the caching and security
// headers.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_text.h"
#include "server/http/core/message.h"
#include "server/security/request_view.h"

namespace tavek::http {

class Handler;

// The API routers, one per method, that the handler hands /api/ paths to (the routing layer's
// tables).
struct ApiRouters {
  using Router = void (*)(Handler& handler, const std::string& path);
  Router get = nullptr;
  Router post = nullptr;
  Router put = nullptr;
};

class Handler {
 public:
  Handler(const Request& request, Reply& reply);

  // Answers the request by its method: GET, POST, PUT, HEAD; 501 for any other.
  void handle(const ApiRouters& api);

  const Request& request() const { return req_; }
  Reply& reply() { return reply_; }
  // The request path: the target's path component, without query, never percent-decoded.
  const std::string& path() const { return path_; }
  // What the security layer reads of this request (headers, peer, target).
  const security::RequestView& view() const { return view_; }
  // Relayed from the gateway by the technicians' bridge (admission.h).
  bool is_relayed_request() const { return view_.relayed; }
  // From this computer itself, not relayed and not addressed to the public gateway (admission.h).
  bool is_local_request() const;

  // The request's JSON body text, read and checked once (json_body.h: read_json_text).
  const std::string& body_text() const;
  // The request's JSON body, built from that text (json_body.h: parse_json_text).
  Json body() const;

  // The reply frame.
  void log_message(const std::string& message) const;
  void send_response(int status, const std::string& reason = {});
  void send_header(std::string name, std::string value);
  void end_headers();
  void send_error(int status, const std::string& reason = {});
  // The body bytes, left out of the reply of a HEAD request.
  void write_body(std::string_view bytes);
  void json(int status = 200, const Json& payload = nullptr);
  void json(const Json& payload) { json(200, payload); }
  // The same, the reply keeping the tree until it has been sent (Reply::keep): for a reply that
  // carries a whole document, whose freeing would otherwise hold back its bytes.
  void json(int status, Json&& payload);
  void json(Json&& payload) { json(200, std::move(payload)); }

 private:
  void do_GET(const ApiRouters& api);
  void do_HEAD();
  // POST and PUT pass the same checks; only API paths take them.
  void serve_write(const char* method, ApiRouters::Router router);

  const Request& req_;
  Reply& reply_;
  std::string path_;
  security::RequestView view_;
  bool head_only_ = false;
  mutable std::optional<std::string> body_text_;
};

// The handler's version of the listener's own error replies (server.h: ErrorReplyFn): the error page,
// and for 503 (the memory budget spent) the JSON error every API client reads.
void listener_error_reply(const Request& partial, Reply& reply, int status, const std::string& reason);

}  // namespace tavek::http
