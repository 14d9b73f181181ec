#pragma once
// A temporary program folder with its own web pages and configuration, a replaceable network probe
// (tests/network/network_world.h), and helpers that run the request handler in memory or behind a real
// listener.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "server/http/core/handler.h"
#include "server/http/core/server.h"
#include "server/http/routing/route_tables.h"
#include "server/run_time_state.h"
#include "server/security/install_key.h"
#include "server/security/session_timings.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "tests/network/network_world.h"

namespace tavek::http::testing {

inline void write_file(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  files::write_in_place(p, data);
}

class HttpWorld : public network::testing::NetworkWorld {
 protected:
  void SetUp() override {
    for (const char* page :
         {"client.html", "owner.html", "technician.html", "institution_mobile.html", "legal.html"}) {
      write_file(web() / page, std::string("<html>") + page + "</html>");
    }
    write_file(web() / "tavek_logo.svg", "<svg/>");
    NetworkWorld::SetUp();
  }

  std::filesystem::path web() const { return dir_ / "web"; }

  static Request make(std::string method, std::string target,
                      std::vector<Header> headers = {{"Host", "localhost"}}, std::string peer = "127.0.0.1",
                      std::string body = {}) {
    Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.version = "HTTP/1.1";
    r.request_line = r.method + " " + r.target + " HTTP/1.1";
    r.headers = std::move(headers);
    r.peer_host = std::move(peer);
    r.peer_port = 40000;
    r.body = memory_body(std::move(body));
    return r;
  }
  static Reply run(const Request& r) {
    Reply reply;
    handle_request(r, reply);
    return reply;
  }

  // Sessions as the sign-in routes open them.
  static std::string client_session(std::int64_t tenant) {
    return security::new_session(security::session_stores().client_sessions, tenant,
                                 security::CLIENT_SESSION_HOURS, security::CLIENT_IDLE_MINUTES);
  }
  static std::string owner_session() {
    return security::new_session(security::session_stores().admin_sessions, "owner",
                                 security::ADMIN_SESSION_HOURS, security::ADMIN_IDLE_MINUTES);
  }

  // A GET or a PUT through the whole handler, with the session's bearer token unless it is empty.
  static Reply get(const std::string& target, const std::string& token = "",
                   const std::string& peer = "127.0.0.1", const std::string& host = "localhost") {
    std::vector<Header> headers = {{"Host", host}};
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    return run(make("GET", target, headers, peer));
  }
  static Reply put(const std::string& target, const std::string& body, const std::string& token = "") {
    std::vector<Header> headers = {{"Host", "localhost"}, {"Content-Length", std::to_string(body.size())}};
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    return run(make("PUT", target, headers, "127.0.0.1", body));
  }
  static Json body(const Reply& r) { return json::parse(r.body()); }
};

// An HttpWorld whose process-wide run-time state and security key cache start empty, and whose key
// cache is emptied again at the end.
class FreshHttpWorld : public HttpWorld {
 protected:
  void SetUp() override {
    HttpWorld::SetUp();
    server::reset_run_time_state();
    security::reset_security_key_cache();
  }
  void TearDown() override {
    security::reset_security_key_cache();
    HttpWorld::TearDown();
  }
};

// The real handler behind a listener on a port of the system's choosing.
class LiveServer {
 public:
  LiveServer() {
    ServerOptions o;
    server_ = std::make_unique<Server>(o, handle_request, listener_error_reply);
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  ~LiveServer() {
    server_->stop();
    thread_.join();
    server_.reset();
  }
  std::uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace tavek::http::testing
