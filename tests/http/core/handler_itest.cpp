// The request handler behind a real listener: reply bytes as the wire carries them, the page
// mapping, body limits, the routers' 404 and robustness against slow or vanishing clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "tests/http/http_world.h"
#include "tests/http/raw_client.h"

namespace tavek::http {
namespace {

using tavek::testing::exchange;
using tavek::testing::parse_reply;
using tavek::testing::RawConnection;
using testing::HttpWorld;
using testing::LiveServer;
using testing::write_file;

const std::vector<std::string> kCommon = {"Cache-Control",
                                          "Pragma",
                                          "Expires",
                                          "X-Content-Type-Options",
                                          "X-Frame-Options",
                                          "Referrer-Policy",
                                          "Permissions-Policy",
                                          "Content-Security-Policy"};

std::vector<std::string> with_common(std::vector<std::string> own) {
  own.insert(own.end(), kCommon.begin(), kCommon.end());
  return own;
}

std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

class HandlerLive : public HttpWorld {
 protected:
  LiveServer server_;
};

TEST_F(HandlerLive, ReplyBytesOnTheWire) {
  auto page = exchange(server_.port(), get_request("/client"));
  EXPECT_EQ(page.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(page.names(), with_common({"Server", "Date", "Content-Type", "Content-Length", "Last-Modified"}));
  EXPECT_EQ(page.headers[0].second, "TavekProV110/1.1.0");
  EXPECT_TRUE(
      std::regex_match(page.headers[1].second,
                       std::regex(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)")));
  EXPECT_EQ(page.header("Content-Type"), "text/html");
  EXPECT_EQ(page.body, "<html>client.html</html>");
  EXPECT_EQ(page.headers[5].second, "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(
      page.headers.back().second,
      "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; style-src "
      "'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; frame-ancestors 'none'; object-src "
      "'none'; base-uri 'self'; form-action 'self'");

  auto api = exchange(server_.port(), get_request("/api/nope"));
  EXPECT_EQ(api.status_line, "HTTP/1.0 404 Not Found");
  EXPECT_EQ(api.names(), with_common({"Server", "Date", "Content-Type", "Content-Length", "Cache-Control"}));
  EXPECT_EQ(api.header("Cache-Control"), "no-store");
  EXPECT_EQ(api.headers[5].second, "no-store, no-cache, must-revalidate, max-age=0");
  EXPECT_EQ(api.body, "{\"error\": \"API غير موجود\"}");
  EXPECT_EQ(api.header("Content-Length"), std::to_string(api.body.size()));

  auto misdirected = exchange(server_.port(), "GET /client HTTP/1.1\r\nHost: elsewhere\r\n\r\n");
  EXPECT_EQ(misdirected.status_line, "HTTP/1.0 421 Misdirected Request");
  EXPECT_EQ(misdirected.names(),
            with_common({"Server", "Date", "Connection", "Content-Type", "Content-Length"}));
  EXPECT_EQ(misdirected.header("Connection"), "close");
  EXPECT_NE(misdirected.body.find("421"), std::string::npos);

  auto bad = exchange(server_.port(), "NONSENSE\r\n\r\n");
  EXPECT_EQ(bad.status_line, "HTTP/1.0 400 Bad Request");
  EXPECT_EQ(bad.names(), with_common({"Server", "Date", "Connection", "Content-Type", "Content-Length"}));
}

TEST_F(HandlerLive, OneReplyPerConnectionWhateverTheClientAsks) {
  RawConnection c(server_.port());
  c.send("GET /client HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n" + get_request("/owner"));
  std::string raw = c.read_all();
  EXPECT_EQ(raw.find("HTTP/1.0", 1), std::string::npos);
  EXPECT_EQ(parse_reply(raw).body, "<html>client.html</html>");
}

TEST_F(HandlerLive, PathMapping) {
  write_file(dir_ / "secret.txt", "outside");
  write_file(web() / "a%2Fb.txt", "percent");
  write_file(web() / "sub" / "page.html", "sub page");
  write_file(web() / "Client", "capital");
  std::filesystem::create_symlink(dir_ / "secret.txt", web() / "link.txt");
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<html>client.html</html>"},
      {"/client", 200, "<html>client.html</html>"},
      {"//client", 200, "<html>client.html</html>"},
      {"/owner?tab=1&x=/../..", 200, "<html>owner.html</html>"},
      {"/tech", 200, "<html>technician.html</html>"},
      {"/technician", 200, "<html>technician.html</html>"},
      {"/institution-mobile", 200, "<html>institution_mobile.html</html>"},
      {"/institution-mobile.html", 200, "<html>institution_mobile.html</html>"},
      {"/legal", 200, "<html>legal.html</html>"},
      {"/Client", 200, "capital"},
      {"/OWNER", 404, nullptr},
      {"/sub/page.html", 200, "sub page"},
      {"/sub/", 404, nullptr},
      {"/sub", 404, nullptr},
      {"/../secret.txt", 404, nullptr},
      {"/sub/../../secret.txt", 404, nullptr},
      {"/..\\secret.txt", 404, nullptr},
      {"/sub\\..\\..\\secret.txt", 404, nullptr},
      {"/link.txt", 404, nullptr},
      {"/a%2Fb.txt", 200, "percent"},
      {"/%63lient", 404, nullptr},
  };
  for (const auto& c : cases) {
    auto reply = exchange(server_.port(), get_request(c.target));
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(reply.status_line, "HTTP/1.0 404 File not found") << c.target;
    }
  }
  auto logo = exchange(server_.port(), get_request("/tavek_logo.svg"));
  EXPECT_EQ(logo.header("Content-Type"), "image/svg+xml");
}

TEST_F(HandlerLive, NotModifiedSinceTheClientsCopy) {
  auto first = exchange(server_.port(), get_request("/client"));
  std::string since = *first.header("Last-Modified");
  auto again = exchange(
      server_.port(), "GET /client HTTP/1.1\r\nHost: localhost\r\nIf-Modified-Since: " + since + "\r\n\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  auto tagged =
      exchange(server_.port(), "GET /client HTTP/1.1\r\nHost: localhost\r\nIf-Modified-Since: " + since +
                                   "\r\nIf-None-Match: \"x\"\r\n\r\n");
  EXPECT_EQ(tagged.status, 200);
}

TEST_F(HandlerLive, BodyLimitsOnTheWire) {
  auto post = [&](const std::string& method, const std::string& path, std::size_t declared,
                  std::size_t sent) {
    RawConnection c(server_.port());
    std::string body = sent ? "\"" + std::string(sent - 2, 'x') + "\"" : "";
    c.send(method + " " + path +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n");
    c.send(body);
    return parse_reply(c.read_all());
  };
  auto login_ok = post("POST", "/api/unknown/login", 524288, 524288);
  EXPECT_EQ(login_ok.status, 404);  // read whole under the sign-in limit, then no route
  auto login_big = post("POST", "/api/client/login", 524289, 0);
  EXPECT_EQ(login_big.status, 413);
  EXPECT_EQ(login_big.body, "{\"error\": \"حجم الطلب يتجاوز الحد المسموح (1 MB)\"}");
  // Read whole under the order limit, then refused by the route's session gate.
  EXPECT_EQ(post("PUT", "/api/tech/orders/9", 20971520, 20971520).status, 401);
  auto order_big = post("PUT", "/api/tech/orders/9", 20971521, 0);
  EXPECT_EQ(order_big.status, 413);
  EXPECT_EQ(json::parse(order_big.body)["error"], "حجم الطلب يتجاوز الحد المسموح (20 MB)");
  // A refused upload that the client sends anyway still gets its answer.
  EXPECT_EQ(post("POST", "/api/client/login", 600000, 600000).status, 413);
}

TEST_F(HandlerLive, EachRouterEndsWithTheJson404) {
  for (const char* method : {"GET", "POST", "PUT"}) {
    auto reply = exchange(server_.port(),
                          std::string(method) + " /api/no/such/route HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(reply.status, 404) << method;
    EXPECT_EQ(reply.body, "{\"error\": \"API غير موجود\"}") << method;
  }
}

TEST_F(HandlerLive, SlowAndVanishingClients) {
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server_.port()));
    stalled.back()->send("GET /client HTTP/1.1\r\nHost: loc");
  }
  for (int i = 0; i < 5; ++i) {
    RawConnection gone(server_.port());
    gone.send("PUT /api/client/data HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n{\"da");
    gone.close();
  }
  auto reply = exchange(server_.port(), get_request("/client"));
  EXPECT_EQ(reply.status, 200);
}

}  // namespace
}  // namespace tavek::http
