// Request admission: the Host and Origin checks and the allow-list for other devices, on requests
// built in memory (any peer address can be played).
#include "server/http/core/admission.h"

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "server/http/core/handler.h"
#include "server/network/network_settings.h"
#include "tests/http/http_world.h"

namespace tavek::http {
namespace {

using testing::HttpWorld;

const char* const kRemote = "192.168.1.50";

struct Case {
  const char* name;
  const char* method;
  const char* target;
  std::vector<Header> headers;
  const char* peer;
  int status;
};

class Admission : public HttpWorld {
 protected:
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      Reply r = run(make(c.method, c.target, c.headers, c.peer));
      EXPECT_EQ(r.status(), c.status) << c.name;
    }
  }
};

TEST_F(Admission, HostHeaderForms) {
  check({
      {"localhost with a port", "GET", "/client", {{"Host", "localhost:9999"}}, "127.0.0.1", 200},
      {"capitals and trailing dot", "GET", "/client", {{"Host", "LOCALHOST."}}, "127.0.0.1", 200},
      {"bracketed IPv6 loopback", "GET", "/client", {{"Host", "[::1]:8765"}}, "127.0.0.1", 200},
      {"IPv6 loopback without brackets", "GET", "/client", {{"Host", "::1"}}, "127.0.0.1", 421},
      {"another loopback address", "GET", "/client", {{"Host", "127.0.0.2"}}, "127.0.0.1", 421},
      {"no Host on GET", "GET", "/client", {}, "127.0.0.1", 421},
      {"no Host on POST", "POST", "/api/x", {}, "127.0.0.1", 403},
      {"no Host on PUT", "PUT", "/api/x", {}, "127.0.0.1", 403},
      {"the LAN address", "GET", "/client", {{"Host", "192.168.1.20:1"}}, "127.0.0.1", 200},
      {"the computer's name", "GET", "/client", {{"Host", "vm"}}, "127.0.0.1", 421},
      {"forwarded from this computer",
       "GET",
       "/client",
       {{"Host", "evil.example"}, {"X-Forwarded-Host", "localhost"}},
       "127.0.0.1",
       200},
      {"forwarded by another peer",
       "GET",
       "/client",
       {{"Host", "evil.example"}, {"X-Forwarded-Host", "localhost"}},
       kRemote,
       421},
      {"only the first forwarded host counts",
       "GET",
       "/client",
       {{"Host", "evil.example"}, {"X-Forwarded-Host", "evil.example, localhost"}},
       "127.0.0.1",
       421},
      {"first forwarded host allowed",
       "GET",
       "/client",
       {{"Host", "evil.example"}, {"X-Forwarded-Host", " localhost:80 , evil"}},
       "127.0.0.1",
       200},
  });
}

TEST_F(Admission, OriginForms) {
  const Header host{"Host", "localhost:8765"};
  check({
      {"no Origin", "POST", "/api/x", {host}, "127.0.0.1", 404},
      {"same host, other port",
       "POST",
       "/api/x",
       {host, {"Origin", "http://localhost:3000"}},
       "127.0.0.1",
       404},
      {"same host in capitals", "PUT", "/api/x", {host, {"Origin", "HTTP://LocalHost"}}, "127.0.0.1", 404},
      {"null origin", "POST", "/api/x", {host, {"Origin", "null"}}, "127.0.0.1", 403},
      {"foreign origin", "PUT", "/api/x", {host, {"Origin", "https://evil.example"}}, "127.0.0.1", 403},
      {"unparsable origin", "POST", "/api/x", {host, {"Origin", "http://[::1"}}, "127.0.0.1", 403},
      {"foreign origin before the method check",
       "POST",
       "/client",
       {host, {"Origin", "http://evil"}},
       "127.0.0.1",
       403},
      {"POST of a page from this computer", "POST", "/client", {host}, "127.0.0.1", 405},
      {"POST of a page from another device", "POST", "/client", {{"Host", "192.168.1.20"}}, kRemote, 403},
      {"origin matches the forwarded host",
       "POST",
       "/api/x",
       {{"Host", "evil"}, {"X-Forwarded-Host", "localhost"}, {"Origin", "http://localhost"}},
       "127.0.0.1",
       404},
  });
  Reply r = run(make("POST", "/api/x", {host, {"Origin", "null"}}));
  EXPECT_EQ(r.reason(), "Request origin rejected");
}

TEST_F(Admission, OtherDevicesWithMobileAccessOff) {
  make_database(1);
  const std::vector<Header> lan = {{"Host", "192.168.1.20:8765"}};
  check({
      {"logo", "GET", "/tavek_logo.svg", lan, kRemote, 200},
      {"legal page", "GET", "/legal", lan, kRemote, 200},
      {"legal file", "GET", "/legal.html", lan, kRemote, 200},
      {"technician page", "GET", "/technician", lan, kRemote, 403},
      {"technician API", "GET", "/api/tech/session", lan, kRemote, 403},
      {"logo by HEAD", "HEAD", "/tavek_logo.svg", lan, kRemote, 200},
  });
  Reply page = run(make("GET", "/technician", lan, kRemote));
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body().find("الوصول غير متاح من هذا الجهاز"), std::string::npos);
  EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body().size()));
  Reply api = run(make("GET", "/api/tech/session", lan, kRemote));
  EXPECT_EQ(api.body(), "{\"error\": \"هذا المسار متاح فقط على كمبيوتر المؤسسة\"}");
  EXPECT_EQ(api.header("Content-Type"), "application/json; charset=utf-8");
}

TEST_F(Admission, OtherDevicesWithMobileAccessOn) {
  make_database(2);
  network::set_mobile_access(2, true);
  const std::vector<Header> lan = {{"Host", "192.168.1.20:8765"}};
  check({
      {"technician page", "GET", "/technician", lan, kRemote, 200},
      {"technician page by short name", "GET", "/tech", lan, kRemote, 200},
      {"institution mobile page", "GET", "/institution-mobile", lan, kRemote, 200},
      {"technician order update reaches the router", "PUT", "/api/tech/orders/5", lan, kRemote, 401},
      {"institution data save", "PUT", "/api/client/data", lan, kRemote, 403},
      {"institution data read reaches the router", "GET", "/api/client/data", lan, kRemote, 401},
      {"institution login reaches the router", "POST", "/api/client/login", lan, kRemote, 401},
      {"assignment action reaches the router", "POST", "/api/client/orders/7/assignment-action", lan, kRemote,
       401},
      {"assignment action with a slash in the id", "POST", "/api/client/orders/7/8/assignment-action", lan,
       kRemote, 403},
      {"client page", "GET", "/client", lan, kRemote, 403},
      {"owner page", "GET", "/owner", lan, kRemote, 403},
      {"health report", "GET", "/api/health", lan, kRemote, 403},
      {"other static files", "GET", "/technician.js", lan, kRemote, 403},
  });
  Reply api = run(make("PUT", "/api/client/data", lan, kRemote));
  EXPECT_EQ(json::parse(api.body())["error"], "هذا المسار متاح فقط على كمبيوتر المؤسسة");
}

TEST_F(Admission, RequestsToThePublicAddressComeFromOtherDevices) {
  install({{"TAVEK_PUBLIC_URL", "https://Portal.Example.com/"}});
  const std::vector<Header> pub = {{"Host", "portal.example.com"}};
  check({
      {"public host from a loopback peer", "GET", "/client", pub, "127.0.0.1", 403},
      {"forwarded public host",
       "GET",
       "/client",
       {{"Host", "localhost"}, {"X-Forwarded-Host", "portal.example.com"}},
       "127.0.0.1",
       403},
      {"logo stays reachable", "GET", "/tavek_logo.svg", pub, "127.0.0.1", 200},
      {"local name stays local", "GET", "/client", {{"Host", "localhost"}}, "127.0.0.1", 200},
  });
  Request req = make("GET", "/client", pub);
  Reply r;
  Handler h(req, r);
  EXPECT_FALSE(h.is_local_request());
  EXPECT_TRUE(is_public_gateway_request(h.request()));
}

}  // namespace
}  // namespace tavek::http
