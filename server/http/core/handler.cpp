#include "server/http/core/handler.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "base/url_parts.h"
#include "base/value.h"
#include "server/http/core/admission.h"
#include "server/http/core/error_guard.h"
#include "server/http/core/json_body.h"
#include "server/http/core/memory_budget.h"
#include "server/http/core/reply_parts.h"
#include "server/http/core/static_pages.h"
#include "server/release.h"

namespace tavek::http {

Handler::Handler(const Request& request, Reply& reply) : req_(request), reply_(reply) {
  path_ = url::target_path(req_.target);
  const Request* r = &req_;
  view_.header = [r](std::string_view name) { return r->header_text(name); };
  view_.peer_host = req_.peer_host;
  view_.target = req_.target;
  view_.relayed = http::is_relayed_request(req_);
}

void Handler::handle(const ApiRouters& api) {
  const std::string& m = req_.method;
  if (m == "GET") {
    do_GET(api);
  } else if (m == "POST") {
    serve_write("POST", api.post);
  } else if (m == "PUT") {
    serve_write("PUT", api.put);
  } else if (m == "HEAD") {
    do_HEAD();
  } else {
    send_error(501, "Not Implemented");
  }
}

bool Handler::is_local_request() const { return http::is_local_request(req_, view_.relayed); }

const std::string& Handler::body_text() const {
  if (!body_text_) body_text_ = read_json_text(req_, path_);
  return *body_text_;
}

Json Handler::body() const { return parse_json_text(req_, path_, body_text()); }

void Handler::do_GET(const ApiRouters& api) {
  if (!request_host_allowed(req_)) {
    send_error(421, "Misdirected Request");
    return;
  }
  if (!remote_route_allowed(*this, path_, "GET")) {
    deny_remote(*this, path_);
    return;
  }
  if (text::starts_with(path_, "/api/")) {
    api_guard(*this, [this, &api] { api.get(*this, path_); });
    return;
  }
  send_static(*this, true);
}

void Handler::serve_write(const char* method, ApiRouters::Router router) {
  if (!request_host_allowed(req_) || !origin_allowed(req_)) {
    send_error(403, "Request origin rejected");
    return;
  }
  if (!remote_route_allowed(*this, path_, method)) {
    deny_remote(*this, path_);
    return;
  }
  if (text::starts_with(path_, "/api/")) {
    api_guard(*this, [this, router] { router(*this, path_); });
    return;
  }
  send_error(405);
}

void Handler::do_HEAD() {
  head_only_ = true;
  if (!request_host_allowed(req_)) {
    send_error(421, "Misdirected Request");
    return;
  }
  if (!remote_route_allowed(*this, path_, "GET")) {
    deny_remote(*this, path_);
    return;
  }
  send_static(*this, false);
}

// ---- The reply frame ----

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
  reply_.start(status, reason.empty() ? reason_phrase(status) : reason);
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
  std::string message = reason.empty() ? reason_phrase(status) : reason;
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

void Handler::json(int status, const Json& payload) {
  std::vector<std::string> body = value::is_blank(payload)
                                      ? std::vector<std::string>{"{}"}
                                      : json::write_pieces(payload, {json::Style::Spaced, false});
  std::size_t length = 0;
  for (const std::string& piece : body) length += piece.size();
  send_response(status);
  send_header("Content-Type", "application/json; charset=utf-8");
  send_header("Content-Length", std::to_string(length));
  send_header("Cache-Control", "no-store");
  end_headers();
  if (!head_only_) reply_.take_body(std::move(body));
}

void Handler::json(int status, Json&& payload) {
  json(status, static_cast<const Json&>(payload));
  reply_.keep(std::make_shared<Json>(std::move(payload)));
}

void listener_error_reply(const Request& partial, Reply& reply, int status, const std::string& reason) {
  Handler h(partial, reply);
  if (status == 503) {
    Json e = Json::object();
    e["error"] = std::string(kServerBusy);
    return h.json(503, e);
  }
  h.send_error(status, reason);
}

}  // namespace tavek::http
