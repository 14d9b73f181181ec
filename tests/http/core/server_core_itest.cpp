// The listener over real sockets: what reaches the handler, what goes back on the wire, limits,
// time-outs and the connection thread pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/http/core/server.h"
#include "tests/http/raw_client.h"

namespace tavek::http {
namespace {

using tavek::testing::exchange;
using tavek::testing::parse_reply;
using tavek::testing::RawConnection;

// Runs a listener on a port of the system's choosing for the life of the object.
class RunningServer {
 public:
  explicit RunningServer(HandlerFn handler, ServerOptions options = {}) {
    options.port = 0;
    server_ = std::make_unique<Server>(options, std::move(handler));
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
    server_.reset();
  }
  std::uint16_t port() const { return server_->port(); }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

void reply_text(Reply& r, int status, const std::string& body) {
  r.start(status, "OK");
  r.add_header("Content-Length", std::to_string(body.size()));
  r.finish_headers();
  r.write(body);
}

TEST(ServerCore, HandlerSeesTheRawRequestAndRepliesGoOutAsWritten) {
  std::mutex m;
  Request seen;
  RunningServer s([&](const Request& req, Reply& r) {
    {
      std::lock_guard<std::mutex> l(m);
      seen = req;
    }
    r.start(299, "Custom Reason");
    r.add_header("Zeta", "1");
    r.add_header("Alpha", "2");
    r.add_header("Zeta", "3");
    r.finish_headers();
    r.write("done");
  });
  auto reply = exchange(s.port(),
                        "GET /a%2Fb/../c?q=%41 HTTP/1.1\r\nHost: localhost:1\r\nX-Two: a\r\nx-two: b\r\n"
                        "Content-Length: abc\r\nTavek-Masked-Odd: y\r\n\r\n");
  EXPECT_EQ(reply.raw, "HTTP/1.0 299 Custom Reason\r\nZeta: 1\r\nAlpha: 2\r\nZeta: 3\r\n\r\ndone");

  std::lock_guard<std::mutex> l(m);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/a%2Fb/../c?q=%41");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_EQ(seen.request_line, "GET /a%2Fb/../c?q=%41 HTTP/1.1");
  EXPECT_EQ(seen.peer_host, "127.0.0.1");
  ASSERT_EQ(seen.headers.size(), 5u);
  EXPECT_EQ(seen.headers[1].name, "X-Two");
  EXPECT_EQ(seen.headers[2].name, "x-two");
  EXPECT_EQ(seen.headers[2].value, "b");
  // A malformed length is the route's business, not the parser's.
  EXPECT_EQ(seen.headers[3].name, "Content-Length");
  EXPECT_EQ(seen.headers[3].value, "abc");
  EXPECT_EQ(seen.headers[4].name, "Tavek-Masked-Odd");
}

TEST(ServerCore, ABodyInPiecesGoesOutWhole) {
  // More pieces than one send takes, of uneven sizes and some empty, more bytes than the socket
  // holds at once: every partial send must go on from the right byte.
  std::vector<std::string> pieces;
  std::string whole = "<";
  for (int i = 0; i < 3000; ++i) {
    pieces.emplace_back(i % 7 == 0 ? 0 : i % 500 + 1, static_cast<char>('a' + i % 26));
    whole += pieces.back();
  }
  RunningServer s([&](const Request&, Reply& r) {
    r.start(200, "OK");
    r.add_header("Content-Length", std::to_string(whole.size()));
    r.finish_headers();
    r.write("<");
    r.take_body(std::vector<std::string>(pieces));
  });
  EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n").body, whole);
}

TEST(ServerCore, BodyIsReadOnlyWhenAskedAndStopsAtTheClientsEnd) {
  RunningServer s([](const Request& req, Reply& r) {
    std::string a = req.read_body(3);
    std::string b = req.read_body(100);
    reply_text(r, 200, a + "|" + b);
  });
  RawConnection c(s.port());
  c.send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabcdefg");
  ::shutdown(c.fd(), SHUT_WR);
  EXPECT_EQ(parse_reply(c.read_all()).body, "abc|defg");
}

TEST(ServerCore, OneRequestPerConnection) {
  std::atomic<int> calls{0};
  RunningServer s([&](const Request&, Reply& r) {
    ++calls;
    reply_text(r, 200, "x");
  });
  RawConnection c(s.port());
  c.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string raw = c.read_all();
  EXPECT_EQ(raw, "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(calls.load(), 1);
}

TEST(ServerCore, LimitsOnRequestLineAndHeaders) {
  RunningServer s([](const Request&, Reply& r) { reply_text(r, 200, "ok"); });
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  std::string headers100, headers101;
  for (int i = 0; i < 100; ++i) headers100 += "H" + std::to_string(i) + ": v\r\n";
  headers101 = headers100 + "Extra: v\r\n";
  std::vector<Case> cases = {
      {"line at the limit", "GET /" + std::string(65536 - 14, 'a') + " HTTP/1.0\r\n\r\n", 200},
      {"line over the limit", "GET /" + std::string(65536 - 13, 'a') + " HTTP/1.0\r\n\r\n", 414},
      {"100 headers", "GET / HTTP/1.0\r\n" + headers100 + "\r\n", 200},
      {"101 headers", "GET / HTTP/1.0\r\n" + headers101 + "\r\n", 431},
      {"header line too long", "GET / HTTP/1.0\r\nX: " + std::string(70000, 'v') + "\r\n\r\n", 431},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto reply = exchange(s.port(), c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.status_line.rfind("HTTP/1.0 ", 0), 0u) << c.name;
  }
}

TEST(ServerCore, StalledClientsDoNotHoldUpOthers) {
  RunningServer s([](const Request&, Reply& r) { reply_text(r, 200, "ok"); });
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(s.port()));
    stalled.back()->send("GET /slow HTTP/1.1\r\nHost: loc");  // never finishes its headers
  }
  auto reply = exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
}

TEST(ServerCore, SilentClientIsDroppedAfterTheHeaderTimeOut) {
  ServerOptions o;
  o.header_timeout_seconds = 0.05;
  RunningServer s([](const Request&, Reply& r) { reply_text(r, 200, "ok"); }, o);
  RawConnection c(s.port());
  c.send("GET / HTTP/1.1\r\n");
  EXPECT_EQ(c.read_all(), "");  // closed without a reply
}

TEST(ServerCore, ClientThatLeavesEarlyDoesNotEndTheServer) {
  RunningServer s([](const Request& req, Reply& r) {
    if (req.method == "POST") req.read_body(1 << 20);
    reply_text(r, 200, std::string(1 << 20, 'z'));
  });
  for (int i = 0; i < 5; ++i) {
    RawConnection c(s.port());
    c.send("POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\npartial");
    c.close();
  }
  {
    RawConnection c(s.port());
    c.send("GET / HTTP/1.1\r\n\r\n");
    c.close();  // gone before the reply is written
  }
  auto reply = exchange(s.port(), "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), 1u << 20);
}

TEST(ServerCore, FailureInsideTheHandlerClosesWithoutAReply) {
  RunningServer s([](const Request& req, Reply& r) {
    if (req.target == "/boom") throw std::runtime_error("boom");
    reply_text(r, 200, "ok");
  });
  EXPECT_EQ(exchange(s.port(), "GET /boom HTTP/1.0\r\n\r\n").raw, "");
  EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n").status, 200);
}

TEST(ServerCore, IdleThreadsAreReused) {
  RunningServer s([](const Request&, Reply& r) { reply_text(r, 200, "ok"); });
  auto settle = [&] {
    for (int i = 0; i < 2000 && s.server().idle_thread_count() != s.server().thread_count(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(exchange(s.port(), "GET / HTTP/1.0\r\n\r\n").status, 200);
    settle();
  }
  // The thread that serves a connection keeps one other waiting for the next; no more are made.
  EXPECT_EQ(s.server().thread_count(), 2u);
}

TEST(ServerCore, BindFailuresAreReported) {
  Server first(ServerOptions{}, [](const Request&, Reply&) {});
  ServerOptions taken;
  taken.port = first.port();
  EXPECT_THROW(Server(taken, [](const Request&, Reply&) {}), std::system_error);
  ServerOptions out_of_range;
  out_of_range.port = 65536;
  EXPECT_THROW(Server(out_of_range, [](const Request&, Reply&) {}), std::out_of_range);
}

}  // namespace
}  // namespace tavek::http
