// Two institutions on one installation of the built server: the public address that phones are
// sent to never leads back to this computer, and once the installation is shared no institution
// changes it for the others; the computer's own sign-ins count as one caller whichever loopback
// address they come from.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"
#include "tests/http/server_program.h"

namespace tavek::testing {
namespace {

const char* const kThisComputer =
    "الرابط الخارجي يجب أن يكون عنوانًا على الإنترنت، لا هذا الكمبيوتر أو عنوانه في الشبكة المحلية";
const char* const kShared =
    "الرابط الخارجي إعداد مشترك لكل المؤسسات على هذا الخادم ويضبط من TAVEK_PUBLIC_URL، ولا يمكن لمؤسسة "
    "تغييره";

class SharedInstallation : public OwnedServerTest {
 protected:
  void TearDown() override { stop(); }
  RawReply mobile_access(const std::string& token, const Json& body) {
    return server_.send(api_post("/api/client/mobile-access", token, body));
  }
  Json mobile_access_of(const std::string& token) {
    const RawReply r = server_.send(api_request("GET", "/api/client/mobile-access", token));
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.status == 200 ? json::parse(r.body) : Json::object();
  }
  // The request as a page opened at http://127.0.0.1 sends it.
  static std::string at_loopback_address(std::string request) {
    const std::string host = "Host: localhost\r\n";
    return request.replace(request.find(host), host.size(), "Host: 127.0.0.1\r\n");
  }
};

TEST_F(SharedInstallation, ThePublicAddressIsNeverThisComputerNorOneInstitutionsOnceShared) {
  const std::string owner = owner_token(server_, kOwnerKey);
  const Json a = create_institution(server_, owner, "مؤسسة أ", "code-of-a");
  const std::string token_a = institution_token(server_, a.at("tenantCode").get<std::string>(), "code-of-a");

  // Alone on the installation, the institution sets the address as before.
  RawReply set = mobile_access(token_a, Json{{"enabled", true}, {"publicUrl", "https://Portal.Example.com"}});
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(json::parse(set.body).at("publicRoot"), "https://portal.example.com");

  const Json refused_body = Json{{"error", kThisComputer}};
  for (const char* url :
       {"https://127.0.0.1", "https://127.0.0.2:8443", "https://localhost/technician", "https://LOCALHOST.",
        "https://app.localhost", "https://[::1]", "https://127.1", "https://2130706433", "https://0.0.0.0"}) {
    const RawReply r = mobile_access(token_a, Json{{"enabled", false}, {"publicUrl", url}});
    EXPECT_EQ(r.status, 400) << url;
    EXPECT_EQ(r.body, json::spaced(refused_body)) << url;
  }

  const Json b = create_institution(server_, owner, "مؤسسة ب", "code-of-b");
  const std::string token_b = institution_token(server_, b.at("tenantCode").get<std::string>(), "code-of-b");
  struct Case {
    Json body;
    int status;
    const char* error;
  } shared[] = {
      {{{"enabled", false}, {"publicUrl", "https://attacker.example"}}, 403, kShared},
      {{{"enabled", false}, {"publicUrl", ""}}, 403, kShared},
      {{{"enabled", false}, {"publicUrl", nullptr}}, 403, kShared},
      {{{"enabled", false}, {"publicUrl", "https://127.0.0.1"}}, 400, kThisComputer},
  };
  for (const Case& c : shared) {
    const RawReply r = mobile_access(token_a, c.body);
    EXPECT_EQ(r.status, c.status) << json::spaced(c.body);
    EXPECT_EQ(r.body, json::spaced(Json{{"error", c.error}})) << json::spaced(c.body);
  }
  // Refused requests switched nothing; the institution still switches its own access, also when it
  // sends the address in force again.
  EXPECT_EQ(mobile_access_of(token_a).at("configured"), true);
  for (const Json& body : {Json{{"enabled", false}},
                           Json{{"enabled", true}, {"publicUrl", "https://portal.example.com/technician"}}}) {
    const RawReply r = mobile_access(token_a, body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(json::parse(r.body).at("configured"), body.at("enabled")) << json::spaced(body);
  }

  const Json of_b = mobile_access_of(token_b);
  EXPECT_EQ(of_b.at("publicRoot"), "https://portal.example.com");
  EXPECT_EQ(of_b.at("publicUrl"), "https://portal.example.com/technician");
  EXPECT_EQ(of_b.at("configured"), false);
  // This computer's own requests are still its own.
  EXPECT_EQ(server_.send(at_loopback_address(api_request("GET", "/api/client/data", token_b))).status, 200);
  const RawReply owner_again =
      server_.send(at_loopback_address(api_post("/api/admin/login", "", Json{{"admin_key", kOwnerKey}})));
  EXPECT_EQ(owner_again.status, 200) << owner_again.raw;
}

TEST_F(SharedInstallation, EveryLoopbackAddressIsTheComputerAsOneCaller) {
  const std::string owner = owner_token(server_, kOwnerKey);
  const std::string code = create_institution(server_, owner, "مؤسسة أ", "code-of-a").at("tenantCode");
  auto sign_in = [&](const char* access_code, const char* from) {
    return server_
        .send(api_post("/api/client/login", "", Json{{"subscriber_id", code}, {"access_code", access_code}}),
              from)
        .status;
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sign_in("wrong-code", "127.0.0.1"), 401);
  EXPECT_EQ(sign_in("wrong-code", "127.0.0.3"), 429);
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.1.2.3"}) {
    EXPECT_EQ(sign_in("code-of-a", from), 429) << from;
  }
}

}  // namespace
}  // namespace tavek::testing
