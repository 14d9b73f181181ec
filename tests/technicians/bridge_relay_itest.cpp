// The local relay against a recording stand-in of the server's own port: which relayed requests
// go out, exactly as what, and what comes back.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "server/config.h"
#include "server/request_line.h"
#include "server/technicians/alerts.h"
#include "server/technicians/bridge_relay.h"
#include "tests/fakes/gateway/fake_gateway.h"
#include "tests/support/ports.h"

namespace tavek::technicians {
namespace {

using fakes::FakeGateway;
using fakes::Fault;

constexpr const char* kRefusalBody = "{\"error\": \"مسار relay غير مسموح\"}";

FakeGateway::Options plain() {
  FakeGateway::Options o;
  // The relay speaks plain HTTP to the loopback address, so the fake must not expect TLS.
  o.tls = false;
  return o;
}

class BridgeRelay : public ::testing::Test {
 protected:
  void SetUp() override { use_port(local_.port()); }
  void use_port(int port) {
    // The relay takes its target port from the installed configuration and not as an argument, so
    // pointing it elsewhere means installing a new one.
    platform::Environment env{{"TAVEK_PORT", std::to_string(port)}};
    server::install_config(server::ServerConfig::load(env, dir_.path()));
  }
  // The one request the local server saw for this call; fails when it saw none or several.
  fakes::Recorded sent_for(const Json& item) {
    std::size_t before = local_.requests().size();
    tech_bridge_local_call(item);
    auto all = local_.requests();
    EXPECT_EQ(all.size(), before + 1) << json::spaced(item);
    // After a failed count there may be no request at all, or only one from an earlier call. The
    // empty record makes the caller's checks fail instead of passing on stale data.
    return all.size() > before ? all.back() : fakes::Recorded{};
  }
  files::TempDir dir_{"tavek-relay-"};
  FakeGateway local_{plain()};
};

// Only a GET to the alerts route is rewritten; the POST keeps wait=20. Its wait ends up between
// 0.0 and 4.0: absent, empty, negative or NaN gives 0.0, too large or unreadable gives 4.0. An
// absent wait is appended, and of repeated ones the first stays in place, so wait=1&since=2&wait=9
// goes out as wait=1.0&since=2. An unreadable since becomes 0. The query is encoded anew, so x
// turns into x= and %7E into ~.
TEST_F(BridgeRelay, MethodsAndTheAlertWaitCap) {
  struct Case {
    Json item;
    std::string method, target;
  } cases[] = {
      {{{"path", "/api/tech/session"}}, "GET", "/api/tech/session"},
      {{{"method", "put"}, {"path", "/api/tech/orders/7"}}, "PUT", "/api/tech/orders/7"},
      {{{"method", "GET"}, {"path", "/api/tech/alerts?since=5&wait=20"}},
       "GET",
       "/api/tech/alerts?since=5&wait=4.0"},
      {{{"path", "/api/tech/alerts?since=5"}}, "GET", "/api/tech/alerts?since=5&wait=0.0"},
      {{{"path", "/api/tech/alerts"}}, "GET", "/api/tech/alerts?wait=0.0"},
      {{{"path", "/api/tech/alerts?wait=-3"}}, "GET", "/api/tech/alerts?wait=0.0"},
      {{{"path", "/api/tech/alerts?wait=2.5"}}, "GET", "/api/tech/alerts?wait=2.5"},
      {{{"path", "/api/tech/alerts?wait=&since=1"}}, "GET", "/api/tech/alerts?wait=0.0&since=1"},
      {{{"path", "/api/tech/alerts?wait=1&since=2&wait=9"}}, "GET", "/api/tech/alerts?wait=1.0&since=2"},
      // A wait or a since the alert route cannot read would leave it to its own default wait.
      {{{"path", "/api/tech/alerts?wait=soon"}}, "GET", "/api/tech/alerts?wait=4.0"},
      {{{"path", "/api/tech/alerts?since=0&wait=abc"}}, "GET", "/api/tech/alerts?since=0&wait=4.0"},
      {{{"path", "/api/tech/alerts?since=3&wait=25;x"}}, "GET", "/api/tech/alerts?since=3&wait=4.0"},
      {{{"path", "/api/tech/alerts?since=x&wait=1"}}, "GET", "/api/tech/alerts?since=0&wait=1.0"},
      {{{"path", "/api/tech/alerts?since=&since=x&wait=1"}}, "GET", "/api/tech/alerts?since=0&wait=1.0"},
      {{{"path", "/api/tech/alerts?since=2.5"}}, "GET", "/api/tech/alerts?since=0&wait=0.0"},
      {{{"path", "/api/tech/alerts?since=&wait=30"}}, "GET", "/api/tech/alerts?since=&wait=4.0"},
      {{{"path", "/api/tech/alerts?wait=nan"}}, "GET", "/api/tech/alerts?wait=0.0"},
      {{{"path", "/api/tech/alerts?wait=inf"}}, "GET", "/api/tech/alerts?wait=4.0"},
      {{{"path", "/api/tech/alerts?wait=-inf"}}, "GET", "/api/tech/alerts?wait=0.0"},
      {{{"path", "/api/tech/alerts?wait=%203%20"}}, "GET", "/api/tech/alerts?wait=3.0"},
      {{{"path", "/api/tech/alerts?channel=a+b&x&y=%7E%2F"}},
       "GET",
       "/api/tech/alerts?channel=a+b&x=&y=~%2F&wait=0.0"},
      {{{"method", "POST"}, {"path", "/api/tech/alerts?wait=20"}}, "POST", "/api/tech/alerts?wait=20"},
  };
  for (const auto& c : cases) {
    auto r = sent_for(c.item);
    EXPECT_EQ(r.method, c.method) << json::spaced(c.item);
    EXPECT_EQ(r.target, c.target) << json::spaced(c.item);
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "TavekPro-TechBridge-Local");
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(local_.port()));
    // Goes out with each relayed request; it is the value that tech_bridge_relay_marker_matches
    // accepts.
    EXPECT_EQ(r.header("X-Tavek-Relay"), tech_bridge_relay_marker());
    EXPECT_FALSE(r.header("X-Forwarded-Host"));
    // However the phone wrote it, the route reads a relayed poll within the cap.
    if (c.method == "GET" && text::starts_with(c.target, "/api/tech/alerts")) {
      // Reads the sent target with the alert route's own parser. Had wait=soon been passed on as
      // written, alert_poll_query would have fallen back to 22 and failed here.
      EXPECT_LE(alert_poll_query(r.target).wait, 4.0) << r.target;
    }
  }
}

// Client routes are open by method and path together: POST to the login passes, GET does not. The
// order id must be one segment and not empty. Dot segments, slashes and backslashes are refused in
// escaped form too, since a later decoder could turn %2e%2e into a step up. After the question
// mark dots and semicolons are harmless to the route, but a hash, a control character or a line
// break still refuses the whole target; a line break could otherwise begin a new header.
TEST_F(BridgeRelay, OnlyTheOpenRoutesByUnambiguousPathsAreRelayed) {
  struct Case {
    std::string method, path;
    bool relayed;
  } cases[] = {
      {"GET", "/api/client/data", true},
      {"POST", "/api/client/orders/15/assignment-action", true},
      {"GET", "/api/client/session?x=1", true},
      {"POST", "/api/client/login", true},
      {"POST", "/api/tech/login", true},
      {"GET", "/api/tech/x?a=%2e%2e;b=/..", true},  // the query is not a path
      {"DELETE", "/api/tech/orders/1", false},
      {"GET", "/api/client/login", false},
      {"PUT", "/api/client/data", false},
      {"GET", "/api/admin/settings", false},
      {"GET", "/technician", false},
      {"GET", "", false},
      {"POST", "/api/client/orders/15/x/assignment-action", false},
      {"POST", "/api/client/orders//assignment-action", false},
      // Paths that curl or the router could read as another one.
      {"GET", "//api/tech/x", false},
      {"GET", "api/tech/x", false},
      {"GET", "/api/tech/../owner/x", false},
      {"GET", "/api/tech/./x", false},
      {"GET", "/api/tech/..", false},
      {"GET", "/api/tech/%2e%2e/owner", false},
      {"GET", "/api/tech/%2E./owner", false},
      {"GET", "/api/tech/a%2Fb", false},
      {"GET", "/api/tech/a%5cb", false},
      {"GET", "/api/tech/a\\b", false},
      {"GET", "/api/tech/a;b", false},
      {"GET", "/api/tech/a#b", false},
      {"GET", "/api/tech/x?q=a#b", false},
      {"GET", "/api/tech/a b", false},
      {"GET", "/api/tech/a\tb", false},
      {"GET", "/api/tech/x?q=\r\nX-Evil: 1", false},
      {"GET", "/api/tech/\x7f", false},
      {"GET", "/api/tech/é", false},
  };
  for (const auto& c : cases) {
    std::size_t before = local_.requests().size();
    RelayAnswer a = tech_bridge_local_call({{"method", c.method}, {"path", c.path}});
    // A refusal has to happen before anything is sent, so the local server's count must not move.
    EXPECT_EQ(local_.requests().size(), before + (c.relayed ? 1 : 0)) << c.method << " " << c.path;
    if (!c.relayed) {
      EXPECT_EQ(a.status, 403) << c.path;
      EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
      EXPECT_EQ(a.body, kRefusalBody);
    }
  }
  // An item that is not a JSON object is a caller's mistake and throws, unlike a forbidden path,
  // which is answered with 403.
  EXPECT_THROW(tech_bridge_local_call(Json::array()), std::invalid_argument);
}

// An id of any length is matched in one pass; a target the listener would refuse for its length is
// refused here, before anything is sent.
TEST_F(BridgeRelay, LongIdsAreMatchedAndOverlongTargetsRefused) {
  // 24000 digits still form one id segment, so length does not affect the match, and the method
  // counts as before.
  const std::string action = "/api/client/orders/" + std::string(24000, '7') + "/assignment-action";
  EXPECT_TRUE(tech_bridge_relay_route_allowed(action, "POST"));
  EXPECT_FALSE(tech_bridge_relay_route_allowed(action, "GET"));
  // The request line is method, space, target, space and version. For a POST that is 14 characters
  // besides the target, so fits is the longest target the line can hold and fits + 1 is the first
  // to be refused.
  const std::size_t fits = server::MAX_REQUEST_LINE - std::string("POST  HTTP/1.1").size();
  const std::string prefix = "/api/client/orders/", suffix = "/assignment-action";
  for (std::size_t length : {fits + 1, std::size_t{100000}}) {
    // The filler makes the whole path exactly length characters long.
    const std::string path = prefix + std::string(length - prefix.size() - suffix.size(), '7') + suffix;
    const std::size_t before = local_.requests().size();
    RelayAnswer a = tech_bridge_local_call({{"method", "POST"}, {"path", path}});
    EXPECT_EQ(a.status, 403) << length;
    EXPECT_EQ(a.body, kRefusalBody);
    EXPECT_EQ(local_.requests().size(), before);
  }
}

// The authorization is trimmed first, so a line break at its end does no harm, but one inside it,
// another control character or a lower-case "bearer" drops the header while the request still goes
// out. The body is treated alike: text that does not decode is left out, yet a line break after
// e30= is ignored. "====" decodes to an empty body, which differs from no body at all.
TEST_F(BridgeRelay, AuthorizationAndBody) {
  struct Case {
    Json extra;
    std::optional<std::string> authorization;
    std::optional<std::string> body;
  } cases[] = {
      {{{"authorization", "Bearer tok-1"}}, "Bearer tok-1", std::nullopt},
      {{{"authorization", "  Bearer tok-2 \r\n"}}, "Bearer tok-2", std::nullopt},
      {{{"authorization", "bearer tok-3"}}, std::nullopt, std::nullopt},
      {{{"authorization", "Bearer a\r\nX-Evil: 1"}}, std::nullopt, std::nullopt},
      {{{"authorization", "Bearer a\x01"}}, std::nullopt, std::nullopt},
      {{{"bodyBase64", ""}}, std::nullopt, std::nullopt},
      {{{"bodyBase64", encoding::base64_encode("{\"a\": \"ب\"}")}}, std::nullopt, "{\"a\": \"ب\"}"},
      {{{"bodyBase64", "e30"}}, std::nullopt, std::nullopt},  // wrong padding
      {{{"bodyBase64", "e30=\n"}}, std::nullopt, "{}"},
      {{{"bodyBase64", "===="}}, std::nullopt, ""},  // decodes to nothing: still a body
  };
  for (const auto& c : cases) {
    Json item = {{"method", "POST"}, {"path", "/api/tech/login"}};
    for (const auto& [k, v] : c.extra.items()) item[k] = v;
    auto r = sent_for(item);
    EXPECT_EQ(r.header("Authorization"), c.authorization) << json::spaced(item);
    EXPECT_FALSE(r.header("X-Evil"));
    // Both kinds of empty body look the same in r.body; the Content-Type and Content-Length
    // headers tell them apart.
    if (c.body) {
      EXPECT_EQ(r.body, *c.body) << json::spaced(item);
      EXPECT_EQ(r.header("Content-Type"), "application/json") << json::spaced(item);
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body->size()));
    } else {
      EXPECT_EQ(r.body, "") << json::spaced(item);
      EXPECT_FALSE(r.header("Content-Type")) << json::spaced(item);
    }
  }
}

TEST_F(BridgeRelay, AnswersComeBackAsTheRouteGaveThem) {
  // A refusal by the route itself must come back with its own status and body, not replaced by one
  // of the relay's own answers.
  Fault refused;
  refused.status = 401;
  refused.body = "{\"error\": \"الرجاء تسجيل دخول الفني\"}";
  refused.content_type = "application/json; charset=utf-8";
  local_.script("/api/tech/session", refused);
  RelayAnswer a = tech_bridge_local_call({{"path", "/api/tech/session"}});
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, refused.body);

  Fault untyped;
  untyped.body = "plain";
  // Without a content type from the route the relay fills in its JSON default, even though the
  // body is plain text.
  untyped.content_type = "";
  local_.script("/api/tech/untyped", untyped);
  a = tech_bridge_local_call({{"path", "/api/tech/untyped"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, "plain");

  Fault huge;
  // Four MiB over what the relay passes on. The answer is cut at 16 * 1024 * 1024 = 16777216 bytes
  // and still carries status 200, so the status does not tell a caller that the end is missing.
  huge.body = std::string(20 * 1024 * 1024, 'h');
  huge.content_type = "application/octet-stream";
  local_.script("/api/tech/huge", huge);
  a = tech_bridge_local_call({{"path", "/api/tech/huge"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 16777216u);
  EXPECT_EQ(a.content_type, "application/octet-stream");
}

TEST_F(BridgeRelay, NoListenerGives503WithTheReason) {
  // Nothing listens on this port, so the connection fails and the relay has to write the answer
  // itself.
  use_port(tavek::testing::free_port());
  RelayAnswer a = tech_bridge_local_call({{"path", "/api/tech/session"}});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  auto body = json::parse(a.body);
  std::string message = body["error"];
  EXPECT_TRUE(text::starts_with(message, "تعذر الوصول إلى خدمة تافك برو المحلية: ")) << message;
  // The reason after the fixed text depends on the system, so the test checks only that there is
  // one.
  EXPECT_GT(message.size(), std::string("تعذر الوصول إلى خدمة تافك برو المحلية: ").size());
}

TEST(BridgeRelayMarker, OnlyTheExactMarkerMatches) {
  const std::string& m = tech_bridge_relay_marker();
  EXPECT_EQ(m.size(), 64u);
  // The same address both times: the marker is one object for the whole process, so what the relay
  // sends and what the server compares cannot drift apart.
  EXPECT_EQ(&m, &tech_bridge_relay_marker());
  EXPECT_TRUE(tech_bridge_relay_marker_matches(m));
  // Empty, one character short, one too long, in capitals and outside ASCII: the match must be
  // exact in length and case.
  for (const std::string& other :
       {std::string(), m.substr(1), m + "0", text::ascii_upper(m), std::string("é")})
    EXPECT_FALSE(tech_bridge_relay_marker_matches(other)) << other;
}

}  // namespace
}  // namespace tavek::technicians
