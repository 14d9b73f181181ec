#pragma once
// A temporary program folder with its own web pages and configuration, a replaceable network probe
// (tests/network/network_world.h), and helpers that run the request handler in memory or behind a real
// listener.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "server/config.h"
#include "server/http/core/handler.h"
#include "server/http/core/server.h"
#include "server/http/routing/route_tables.h"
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
