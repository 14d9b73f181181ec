// The listener with a body plan, over real sockets: the handler runs only on a request read to its
// end, its body whole in memory, and a request cut short or badly framed is answered by the listener
// itself without the handler.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http/core/server.h"
#include "server/store/open_connection.h"
#include "tests/http/raw_client.h"

namespace tavek::http {
namespace {

using tavek::testing::parse_reply;
using tavek::testing::RawConnection;

class PlannedServer {
 public:
  PlannedServer() {
    ServerOptions o;
    o.body_plan = [](const Request& head) {
      BodyPlan plan;
      if (head.header("Transfer-Encoding")) {
        plan.chunked = true;
        plan.limit = 1000;
      } else if (const std::string* len = head.header("Content-Length")) {
        plan.length = std::stoul(*len);
      }
      return plan;
    };
    server_ = std::make_unique<Server>(o, [this](const Request& req, Reply& r) {
      ++calls_;
      const std::string body = req.read_body(1 << 20);
      r.start(200, "OK");
      r.add_header("Content-Length", std::to_string(body.size()));
      r.finish_headers();
      r.write(body);
    });
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  ~PlannedServer() {
    server_->stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_->port(); }
  int calls() const { return calls_.load(); }

 private:
  std::atomic<int> calls_{0};
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST(ListenerIo, TheHandlerRunsOnlyOnARequestReadToItsEnd) {
  PlannedServer s;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent one after the other, a moment apart
    bool half_close;
    int status;
    std::string body;  // what the handler found
  };
  const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\n";
  const std::vector<Case> cases = {
      {"body in pieces", {head + "Content-Length: 10\r\n\r\n012", "3456", "789"}, false, 200, "0123456789"},
      {"body with the headers", {head + "Content-Length: 3\r\n\r\nabc"}, false, 200, "abc"},
      {"chunked",
       {head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "2\r\nde\r\n0\r\n\r\n"},
       false,
       200,
       "abcde"},
      {"short body", {head + "Content-Length: 10\r\n\r\n0123"}, true, 400, ""},
      {"bad chunk", {head + "Transfer-Encoding: chunked\r\n\r\nxyz\r\n"}, false, 400, ""},
      {"chunked past its limit", {head + "Transfer-Encoding: chunked\r\n\r\n3e9\r\n"}, false, 413, ""},
  };
  for (const Case& c : cases) {
    const int before = s.calls();
    RawConnection conn(s.port());
    for (const std::string& piece : c.pieces) {
      conn.send(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (c.half_close) ::shutdown(conn.fd(), SHUT_WR);
    const auto reply = parse_reply(conn.read_all());
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(s.calls() - before, c.status == 200 ? 1 : 0) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavek::http
