// The gateway client against the stand-in gateway over HTTPS with the tests' CA: what goes on the
// wire for each path, how every kind of answer is read, and the alert push.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "server/config.h"
#include "server/technicians/bridge_state.h"
#include "server/technicians/gateway_client.h"
#include "tests/fakes/gateway/fake_gateway.h"
#include "tests/support/test_ca.h"

namespace tavek::technicians {
namespace {

using detail::tech_gateway_request;
using fakes::FakeGateway;
using fakes::Fault;

class GatewayClient : public ::testing::Test {
 protected:
  void SetUp() override { use(gateway_->url()); }
  // Installs a whole new config built from just these two settings, so everything else, the poll
  // wait included, is whatever the config loader falls back to. Calls made afterwards go to the
  // new address.
  void use(const std::string& url) {
    platform::Environment env{{"TAVEK_TECH_GATEWAY_URL", url},
                              {"TAVEK_TECH_GATEWAY_CA_FILE", testing::TestCa::shared().ca_file.string()}};
    server::install_config(server::ServerConfig::load(env, dir_.path()));
  }
  // The failure text of a call, "" when it succeeded.
  std::string failure(const std::string& path, const std::string& method = "GET",
                      const Json& payload = nullptr) {
    // Only GatewayError is turned into text. Any other exception type escapes and fails the test,
    // so these checks also pin the type the client throws.
    try {
      tech_gateway_request(path, method, payload, "t", 5);
      return "";
    } catch (const GatewayError& e) {
      return e.what();
    }
  }
  // The body goes out exactly as given, so a case can send broken JSON, bad UTF-8 or HTML under
  // whatever content type it likes.
  Fault answer(int status, std::string body, std::string type = "application/json") {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(type);
    return f;
  }

  files::TempDir dir_{"tavek-gwclient-"};
  std::unique_ptr<FakeGateway> gateway_ = std::make_unique<FakeGateway>();
};

TEST_F(GatewayClient, FourPathsOnTheWireAlsoBelowABasePath) {
  // With a base path, "/bridge/poll" must arrive as "/relay/v1/bridge/poll": callers pass the
  // short path and the client joins it to the configured address.
  for (std::string base : {"", "/relay/v1"}) {
    FakeGateway::Options o;
    o.base_path = base;
    gateway_ = std::make_unique<FakeGateway>(o);
    use(gateway_->url());
    gateway_->script(base + "/bridge/poll", answer(200, "{}"));

    Json identity = {{"tenantCode", "TV-000001"}, {"tenantUuid", "مؤسسة-1"}};
    Json reg = tech_gateway_registration_body(identity);
    // Register is the one call that carries the long-lived credential. The token it returns
    // authorizes the three calls that follow, so it has to come first.
    std::string token = tech_gateway_request("/bridge/register", "POST", reg, o.credential, 8)["bridgeToken"];
    EXPECT_EQ(tech_gateway_request(tech_gateway_poll_path(), "GET", nullptr, token, 16), Json::object());
    Json response = tech_gateway_relay_response({{"requestId", "r-1"}}, {200, "text/plain", "مرحبا"});
    tech_gateway_request("/bridge/respond", "POST", response, token, 15);
    Json note = {{"channels", {"c1"}}, {"event", {{"seq", 1}, {"kind", "assigned"}}}};
    tech_gateway_request("/bridge/notify", "POST", note, token, 6);

    // The calls above ran one after another, so the recorded order matches the table below. The
    // count is asserted as fatal because the loop indexes four entries.
    auto all = gateway_->requests();
    ASSERT_EQ(all.size(), 4u) << base;
    // Bodies are compared as text, not as parsed JSON, so key order, the space after each colon
    // and comma, and Arabic letters sent unescaped are all part of the check.
    struct Expect {
      std::string method, target, bearer, body;
    } expected[] = {
        {"POST", base + "/bridge/register", o.credential,
         "{\"instanceId\": \"" + server::config().INSTANCE_ID +
             "\", \"build\": \"RC2.11.16\", \"tenantCode\": \"TV-000001\", \"tenantUuid\": \"مؤسسة-1\"}"},
        {"GET", base + "/bridge/poll?wait=8", token, ""},
        {"POST", base + "/bridge/respond", token,
         "{\"requestId\": \"r-1\", \"status\": 200, \"contentType\": \"text/plain\", \"bodyBase64\": \"" +
             encoding::base64_encode("مرحبا") + "\"}"},
        {"POST", base + "/bridge/notify", token,
         "{\"channels\": [\"c1\"], \"event\": {\"seq\": 1, \"kind\": \"assigned\"}}"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& r = all[i];
      const auto& e = expected[i];
      EXPECT_EQ(r.method, e.method) << e.target;
      EXPECT_EQ(r.target, e.target);
      EXPECT_EQ(r.header("Accept"), "application/json") << e.target;
      EXPECT_EQ(r.header("User-Agent"), "TavekPro-TechBridge-RC2.11.16") << e.target;
      EXPECT_EQ(r.header("Authorization"), "Bearer " + e.bearer) << e.target;
      EXPECT_EQ(r.body, e.body) << e.target;
      // Content-Type must be there exactly when there is a body: on the three POSTs and not on the
      // GET.
      EXPECT_EQ(r.header("Content-Type").has_value(), !e.body.empty()) << e.target;
      // An Expect: 100-continue header would make the client wait for an interim answer before it
      // sends the body.
      EXPECT_FALSE(r.header("Expect")) << e.target;
    }
  }
}

// An empty object and a null payload are different: the first is sent as the two bytes "{}" with a
// content type, the second sends no body even on a POST.
TEST_F(GatewayClient, NullPayloadSendsNoBodyAndEmptyTokenNoAuthorization) {
  gateway_->script("/bridge/x", answer(200, ""));
  gateway_->script("/bridge/y", answer(200, ""));
  tech_gateway_request("/bridge/x", "POST", Json::object(), "", 5);
  tech_gateway_request("/bridge/y", "POST", nullptr, "", 5);
  auto with = gateway_->requests_to("/bridge/x");
  auto without = gateway_->requests_to("/bridge/y");
  ASSERT_EQ(with.size(), 1u);
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(with[0].body, "{}");
  EXPECT_EQ(with[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(with[0].header("Authorization"));
  EXPECT_EQ(without[0].body, "");
  EXPECT_FALSE(without[0].header("Content-Type"));
  // A missing Content-Length counts as "0" here, so leaving the header out and sending it as zero
  // both pass.
  EXPECT_FALSE(without[0].header("Content-Length").value_or("0") != "0");
}

TEST_F(GatewayClient, SuccessAnswersAreObjectsOrFailWithTheReadersText) {
  // Well-formed JSON with 21 MiB of padding, so its size is the only reason for it to fail.
  std::string big = "{\"pad\": \"" + std::string(21 * 1024 * 1024, 'p') + "\"}";
  struct Case {
    std::string body;
    bool fails;
  } cases[] = {
      {"", false},           {"[1, 2]", false},           {"42", false},      {"null", false},
      {"{\"a\": 1}", false}, {"{\"a\": \"\xff\"}", true}, {"not json", true}, {big, true},
  };
  for (const auto& c : cases) {
    // Drops the previous case's script, so each body is the only answer set for the path.
    gateway_->clear_scripts();
    gateway_->script("/bridge/poll", answer(200, c.body));
    std::string f = failure("/bridge/poll");
    // The text is cut to 20 bytes so that a failure of the big case does not print 21 MiB.
    EXPECT_EQ(!f.empty(), c.fails) << c.body.substr(0, 20) << ": " << f;
    if (!c.fails) {
      // A second call fetches the value, because failure() throws its answer away; one script
      // therefore has to serve both calls. An empty body, an array, a number and null all read as
      // an empty object, and only {"a": 1} keeps its content.
      Json got = tech_gateway_request("/bridge/poll", "GET", nullptr, "t", 5);
      EXPECT_EQ(got, c.body == "{\"a\": 1}" ? Json({{"a", 1}}) : Json::object());
    }
  }
}

TEST_F(GatewayClient, FailureAnswersCarryTheGatewaysErrorOrTheStatus) {
  // This is valid JSON with an error text, yet the case expects "HTTP 500": a failure body padded
  // with 600 KiB is too long for its error to be used.
  std::string big = "{\"error\": \"too big\", \"pad\": \"" + std::string(600 * 1024, 'p') + "\"}";
  struct Case {
    int status;
    std::string body;
    std::string type;
    std::string text;
  } cases[] = {
      {401, "{\"error\": \"رمز الربط منتهي\"}", "application/json", "رمز الربط منتهي"},
      {500, "", "application/json", "HTTP 500"},
      {502, "<html><body>Bad gateway</body></html>", "text/html", "HTTP 502"},
      {400, "[\"error\"]", "application/json", "HTTP 400"},
      {403, "{\"error\": \"\"}", "application/json", "HTTP 403"},
      {500, big, "application/json", "HTTP 500"},
      {302, "", "text/plain", "HTTP 302"},
  };
  // The gateway's own text wins only when the body is an object with a non-empty error. An empty
  // body, HTML, an array or an empty error falls back to "HTTP " and the status, and a 302 is
  // reported as a failure too.
  for (const auto& c : cases) {
    gateway_->clear_scripts();
    gateway_->script("/bridge/poll", answer(c.status, c.body, c.type));
    EXPECT_EQ(failure("/bridge/poll"), c.text) << c.status;
  }
}

TEST_F(GatewayClient, AddressesThatAreNotSafeAreRefusedWithNothingSent) {
  // A private network address does not count as this computer, so plain HTTP to it is refused.
  use("http://192.168.1.10:" + std::to_string(gateway_->port()));
  EXPECT_EQ(failure("/bridge/poll"), "رابط بوابة الفني يجب أن يستخدم HTTPS");
  use("");
  EXPECT_EQ(failure("/bridge/poll"), "بوابة الفني المركزية غير مهيأة");
  EXPECT_TRUE(gateway_->requests().empty());
  // Plain HTTP to this computer is allowed.
  FakeGateway::Options plain;
  plain.tls = false;
  FakeGateway local(plain);
  use(local.url());
  EXPECT_EQ(failure("/bridge/nothing"), "no such path");
}

TEST_F(GatewayClient, TransportFailuresCarryTheClientsText) {
  Fault closed;
  closed.close_without_reply = true;
  gateway_->script("/bridge/poll", closed);
  // The wording is left open and only has to be non-empty, since it describes a connection error
  // and not an answer.
  EXPECT_FALSE(failure("/bridge/poll").empty());
  FakeGateway::Options stranger;
  // This certificate does not chain to the CA file that use() configures, so the TLS handshake
  // must fail. The empty request list below shows that no request, and so no token, got through.
  stranger.cert = testing::TestCa::shared().untrusted;
  FakeGateway untrusted(stranger);
  use(untrusted.url());
  EXPECT_FALSE(failure("/bridge/poll").empty());
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(GatewayClient, AlertPushSendsOnlyWhileConnectedAndRecordsItsFailure) {
  Json event = {{"seq", 3}, {"kind", "assigned"}, {"type", "assigned"}, {"orderId", "7"}, {"at", "x"}};
  // Seeds lastError with a known text, so that a skipped push which cleared or replaced it would
  // show.
  detail::tech_bridge_runtime_update({{"lastError", "earlier"}});
  // Not connected, or no token: nothing is sent and lastError stays.
  tech_gateway_notify_channels({"c1"}, event);
  detail::tech_bridge_runtime_update({{"connected", true}});
  tech_gateway_notify_channels({"c1"}, event);
  // Updates merge into the record: the token set here is still present when the next update names
  // only connected, and the push further down sends it.
  detail::tech_bridge_runtime_update({{"bridgeToken", "bridge-token-9"}, {"connected", false}});
  tech_gateway_notify_channels({"c1"}, event);
  detail::tech_bridge_runtime_update({{"connected", true}});
  tech_gateway_notify_channels({"", ""}, event);
  tech_gateway_notify_channels({}, event);
  EXPECT_TRUE(gateway_->requests().empty());
  EXPECT_EQ(detail::tech_bridge_runtime_snapshot()["lastError"], "earlier");

  // A failed push leaves its text, prefixed and cut to 240 characters, and connected as it was.
  gateway_->script("/bridge/notify", answer(500, "{\"error\": \"" + std::string(300, 'x') + "\"}"));
  // The push returns normally although the gateway answers 500; the failure shows only in the
  // record. The empty channel is dropped and the other two keep their order.
  tech_gateway_notify_channels({"", "c1", "c2"}, event);
  auto sent = gateway_->requests_to("/bridge/notify");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer bridge-token-9");
  EXPECT_EQ(sent[0].body, "{\"channels\": [\"c1\", \"c2\"], \"event\": " + json::spaced(event) + "}");
  Json snap = detail::tech_bridge_runtime_snapshot();
  std::string last = snap["lastError"];
  EXPECT_EQ(text::length(last), 240u);
  // The prefix is 13 characters, so the full text would be 313 and the cut keeps 227 of the 300
  // x's.
  EXPECT_EQ(last, text::cut("تنبيه الفني: " + std::string(300, 'x'), 240));
  EXPECT_EQ(snap["connected"], true);
}

TEST_F(GatewayClient, RelayResponsesEchoTheRequestIdAsText) {
  // The phone side waits for the answer under the same id.
  struct Case {
    Json request;
    std::string id;
  } cases[] = {{{{"requestId", "abc"}}, "abc"},
               {{{"requestId", 7}}, "7"},
               {Json::object(), ""},
               {{{"requestId", nullptr}}, ""}};
  for (const auto& c : cases) {
    // Queues a request as the phone side would. The poll below hands it out under "request", and
    // the respond call completes this future if the id matches, so submit must come before the
    // poll.
    auto future = gateway_->submit(c.request);
    std::string token = tech_gateway_request("/bridge/register", "POST", Json::object(),
                                             "gateway-credential-1", 5)["bridgeToken"];
    Json polled = tech_gateway_request("/bridge/poll?wait=1", "GET", nullptr, token, 5);
    ASSERT_TRUE(polled.contains("request"));
    // Status 201 instead of the usual 200 shows that the handler's status is passed on, and the
    // empty body must arrive as empty base64.
    Json response = tech_gateway_relay_response(polled["request"], {201, "application/json", ""});
    tech_gateway_request("/bridge/respond", "POST", response, token, 5);
    // Checked as fatal before get(), which would otherwise block for good if no answer reached
    // this request.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    Json got = future.get();
    // The id always comes back as text: 7 becomes "7", and a missing or null id becomes "".
    EXPECT_EQ(got["requestId"], c.id);
    EXPECT_EQ(got["status"], 201);
    EXPECT_EQ(got["bodyBase64"], "");
  }
  // A revoked token is refused with the gateway's text.
  std::string token = gateway_->issued_tokens().back();
  gateway_->revoke(token);
  try {
    tech_gateway_request("/bridge/poll?wait=0", "GET", nullptr, token, 5);
    // Reached only if the poll is accepted. FAIL() records the failure and returns; it does not
    // throw, so the handler below cannot swallow it.
    FAIL();
  } catch (const GatewayError& e) {
    EXPECT_STREQ(e.what(), "bridge token not accepted");
  }
}

}  // namespace
}  // namespace tavek::technicians
