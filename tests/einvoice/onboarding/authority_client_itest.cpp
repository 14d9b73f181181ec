// The authority client against the authority stand-in over real sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/files.h"
#include "server/config.h"
#include "server/einvoice/onboarding/authority_client.h"
#include "tests/support/fake_authority.h"
#include "tests/support/ports.h"
#include "tests/support/refusal.h"
#include "tests/support/test_ca.h"

namespace tavek::einvoice {
namespace {

using testing::FakeAuthority;

// Transport failures share this prefix and differ in the reason after it, so the tests compare
// only the start of the message.
constexpr const char* kUnreachable = "تعذر الاتصال ببيئة ZATCA Sandbox: ";

class AuthorityClientTest : public ::testing::Test {
 protected:
  // The client has to trust the test CA before the first call, or the TLS handshakes with the fake
  // authority would fail. The CA reaches it through the installed server config.
  void SetUp() override {
    server::install_config(server::ServerConfig::load(
        {{"TAVEK_ZATCA_CA_FILE", testing::TestCa::shared().ca_file.string()}}, dir_.path()));
  }
  // The value error's text; fails the test when the call succeeds.
  static std::string failure(const std::string& url, const Json& headers = nullptr, double timeout = 35) {
    // The default timeout of 35 seconds leaves room for slow test machines; only the timeout check
    // passes a shorter one.
    return tavek::testing::refusal_message(
        [&] { zatca_http_json(url, Json::object(), headers, std::nullopt, timeout); });
  }
  files::TempDir dir_{"tavek-authority-client-"};
};

// An HTTP error status is an answer, not an exception: 400 and 502 come back with their data. An
// empty or blank body reads as an empty object, and a body that is not JSON is kept under "raw".
TEST_F(AuthorityClientTest, EveryAnswerComesBackWithItsStatusAndData) {
  FakeAuthority::Options o;
  // The fake serves one entry per request to the path, in this order. The last body goes in as
  // base64 because its 0xff byte is not valid UTF-8; the client turns that byte into U+FFFD and
  // still parses the rest.
  o.scenario["/a"] = Json::array({
      {{"status", 200}, {"raw", ""}},
      {{"status", 200}, {"raw", " \n \r\n\t"}},
      {{"status", 502}, {"raw", "<html>\n<b>Bad Gateway</b>\n</html>\n"}, {"contentType", "text/html"}},
      {{"status", 400}, {"json", {{"message", "Invalid-CSR"}, {"code", 7}}}},
      {{"status", 200}, {"json", Json::array({1, "two"})}},
      {{"status", 200},
       {"rawBase64", encoding::base64_encode("{\"m\": \"a\xff"
                                             "b\"}")}},
  });
  FakeAuthority fake(o);
  const Json expected[][2] = {
      {200, Json::object()},
      {200, Json::object()},
      {502, {{"raw", "<html>\n<b>Bad Gateway</b>\n</html>\n"}}},
      {400, {{"message", "Invalid-CSR"}, {"code", 7}}},
      {200, Json::array({1, "two"})},
      {200,
       {{"m",
         "a\xef\xbf\xbd"
         "b"}}},
  };
  // One request per expected reply, so this table must stay in step with the scenario list.
  for (const auto& e : expected) {
    const AuthorityReply r = zatca_http_json(fake.url() + "/a", Json::object());
    EXPECT_EQ(r.status, e[0].get<int>());
    EXPECT_EQ(r.data, e[1]);
  }
}

TEST_F(AuthorityClientTest, TheWireCarriesTheDefaultsTheMergeAndTheCredentials) {
  for (const bool tls : {true, false}) {
    FakeAuthority::Options o;
    o.tls = tls;  // plain HTTP is fine to this computer
    FakeAuthority fake(o);
    const Json body = {{"name", "شركة الصيانة"}, {"n", 1}};
    // The lower-case name must replace the default Accept-Version instead of adding a second
    // header, and the number 1 must go out as the text "1".
    zatca_http_json(fake.url() + "/invoices", body, {{"accept-version", "V2"}, {"Clearance-Status", 1}},
                    AuthorityCredentials{"tok", ""});
    zatca_http_json(fake.url() + "/invoices", body, Json::object(), std::nullopt);
    const auto log = fake.requests();
    // Stops here on a wrong count, since the checks below index both entries.
    ASSERT_EQ(log.size(), 2u);
    const Json& first = log[0];
    EXPECT_EQ(first["method"], "POST");
    // Fixes the exact bytes of the body: a space after each colon and comma, keys in the order
    // given, and Arabic left unescaped.
    EXPECT_EQ(first["body"], "{\"name\": \"شركة الصيانة\", \"n\": 1}");
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"Content-Type", "application/json"},
                                      {"Accept", "application/json"},
                                      {"Accept-Language", "en"},
                                      {"Accept-Version", "V2"},
                                      {"Clearance-Status", "1"}}) {
      EXPECT_EQ(FakeAuthority::header_values(first, name), std::vector<std::string>{value}) << name;
    }
    // An empty secret still counts as credentials; the colon stays, so "tok:" is what gets
    // encoded.
    EXPECT_EQ(FakeAuthority::header_values(first, "Authorization"),
              std::vector<std::string>{"Basic " + encoding::base64_encode("tok:")});
    EXPECT_TRUE(FakeAuthority::header_values(first, "Expect").empty());
    EXPECT_TRUE(FakeAuthority::header_values(log[1], "Authorization").empty());
    // The length must count bytes, not characters, because the Arabic name takes more bytes than
    // letters in UTF-8.
    EXPECT_EQ(FakeAuthority::header_values(log[1], "Content-Length"),
              std::vector<std::string>{std::to_string(log[1]["body"].get<std::string>().size())});
  }
}

// The redirect points at a second server whose empty log proves that neither the request nor its
// credentials were carried on.
TEST_F(AuthorityClientTest, ARedirectIsAnsweredAsItCameAndNeverFollowed) {
  FakeAuthority::Options o;
  FakeAuthority target;
  o.scenario["/compliance"] = Json::array({{{"status", 302}, {"redirect", target.url() + "/elsewhere"}}});
  FakeAuthority fake(o);
  const AuthorityReply r = zatca_http_json(fake.url() + "/compliance", Json::object(), nullptr,
                                           AuthorityCredentials{"token", "secret"});
  EXPECT_EQ(r.status, 302);
  EXPECT_TRUE(target.requests().empty());
}

// Covers a certificate from an unknown CA, a refused connection, a timeout, an oversized answer
// and a header with a line break. They share one error, so callers need a single path for an
// authority that cannot be reached.
TEST_F(AuthorityClientTest, EveryTransportFailureIsTheConnectionError) {
  FakeAuthority::Options stranger;
  stranger.cert = testing::TestCa::shared().untrusted;
  FakeAuthority untrusted(stranger);
  EXPECT_EQ(failure(untrusted.url() + "/compliance").rfind(kUnreachable, 0), 0u);

  // A port that was just free: nothing listens there.
  const std::string refused =
      failure("https://127.0.0.1:" + std::to_string(tavek::testing::free_port()) + "/compliance");
  EXPECT_EQ(refused.rfind(kUnreachable, 0), 0u);
  // Something must follow the prefix, so that the message also tells the reason.
  EXPECT_GT(refused.size(), std::string(kUnreachable).size());

  FakeAuthority::Options o;
  o.scenario["/slow"] = Json::array({{{"status", 200}, {"json", Json::object()}, {"delayMs", 3000}}});
  // The limit on an answer is 16 MiB inclusive. The first entry is one byte over and fails; the
  // second is exactly at the limit and is read by the next request.
  o.scenario["/big"] =
      Json::array({{{"status", 200}, {"json", Json::object()}, {"padTo", 16 * 1024 * 1024 + 1}},
                   {{"status", 200}, {"json", Json::object()}, {"padTo", 16 * 1024 * 1024}}});
  FakeAuthority fake(o);
  EXPECT_EQ(failure(fake.url() + "/slow", nullptr, 1).rfind(kUnreachable, 0), 0u);
  EXPECT_EQ(failure(fake.url() + "/big").rfind(kUnreachable, 0), 0u);
  EXPECT_EQ(zatca_http_json(fake.url() + "/big", Json::object()).data, Json::object());

  FakeAuthority quiet;
  // A CR LF in a header value would start a header of its own, so the call must fail before
  // anything is sent; the empty log below confirms it.
  EXPECT_EQ(failure(quiet.url() + "/compliance", {{"OTP", "1234\r\nX-Injected: 1"}}).rfind(kUnreachable, 0),
            0u);
  EXPECT_TRUE(quiet.requests().empty());
}

}  // namespace
}  // namespace tavek::einvoice
