// The mobile-access summary the settings page shows: the network settings and the bridge status.
#include "server/technicians/mobile_access.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "server/network/network_settings.h"
#include "server/technicians/bridge_state.h"
#include "server/technicians/gateway_credentials.h"
#include "tests/network/network_world.h"

namespace tavek::technicians {
namespace {

using MobileAccess = network::testing::NetworkWorld;

// No network mode, public address or gateway is installed here, so the summary shows its resting
// values. Empty texts stand for missing addresses, and every member is present even when it has
// nothing to say.
TEST_F(MobileAccess, SummaryInLocalModeWithoutAddresses) {
  make_database(1);
  network::set_mobile_access(1, true);
  Json info = mobile_access_info(1);
  std::vector<std::string> names;
  // The names are gathered in the order the summary holds them and compared as a vector, so an
  // added, missing or moved member fails the test, not just a wrong value.
  for (const auto& [k, v] : info.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"enabled",
                                             "configured",
                                             "networkReady",
                                             "restartRequired",
                                             "networkMode",
                                             "lanIp",
                                             "port",
                                             "url",
                                             "lanUrl",
                                             "publicUrl",
                                             "publicRoot",
                                             "publicConfigured",
                                             "internetReady",
                                             "relayEnabled",
                                             "relayMode",
                                             "scope",
                                             "sameWifi",
                                             "transport",
                                             "gatewayRequired",
                                             "technicianPublicUrl",
                                             "institutionPublicUrl",
                                             "ownerPublicUrl",
                                             "institutionInternetReady",
                                             "ownerInternetReady",
                                             "relayStatus"}));
  // The stored switch and the running state are separate members: the switch is on, so configured
  // is true, while enabled stays false and restartRequired tells that the setting is not yet in
  // effect.
  EXPECT_EQ(info["configured"], true);
  EXPECT_EQ(info["enabled"], false);
  EXPECT_EQ(info["restartRequired"], true);
  // The url stays empty although a port is known: without a LAN or public address there is nothing
  // a phone could open.
  EXPECT_EQ(info["url"], "");
  EXPECT_EQ(info["lanIp"], "");
  EXPECT_EQ(info["sameWifi"], true);
  EXPECT_EQ(info["transport"], "http-lan");
  EXPECT_EQ(info["port"], 8765);
  EXPECT_EQ(info["scope"], "technician+institution-mobile");
  // Comparing the text pins the member order and the types too, and proves that the status holds
  // no members beyond these nine.
  EXPECT_EQ(json::spaced(info["relayStatus"]),
            "{\"configured\": false, \"enabled\": false, \"connected\": false, \"credentialReady\": false, "
            "\"tenantReady\": false, \"tenantCode\": \"\", \"lastRegisterAt\": \"\", \"lastPollAt\": \"\", "
            "\"lastError\": \"\"}");
}

// The same stored switch is read under four configurations, from LAN to a gateway without TLS. The
// expected values treat each install as a fresh environment: networkReady is true under LAN and
// false again once just a public address is given.
TEST_F(MobileAccess, SummaryVariants) {
  make_database(1);
  network::set_mobile_access(1, true);

  install({{"TAVEK_NETWORK_MODE", "LAN"}});
  Json lan = mobile_access_info();
  EXPECT_EQ(lan["lanUrl"], "http://192.168.1.20:8765/technician");
  // With no public address, url takes the LAN address; in the next case it takes the public one.
  EXPECT_EQ(lan["url"], lan["lanUrl"]);
  EXPECT_EQ(lan["networkReady"], true);
  EXPECT_EQ(lan["enabled"], true);
  EXPECT_EQ(lan["lanIp"], "192.168.1.20");

  // The address ends in a slash and the summary appends /technician, so the slash has to go first
  // or the result would hold two.
  install({{"TAVEK_PUBLIC_URL", "https://pub.example.com/"}});
  Json pub = mobile_access_info();
  EXPECT_EQ(pub["publicUrl"], "https://pub.example.com/technician");
  EXPECT_EQ(pub["url"], "https://pub.example.com/technician");
  EXPECT_EQ(pub["transport"], "https");
  EXPECT_EQ(pub["gatewayRequired"], true);
  EXPECT_EQ(pub["networkReady"], false);

  install({{"TAVEK_TECH_GATEWAY_URL", "HTTPS://relay.example.com/"},
           {"TAVEK_TECH_PUBLIC_PORTAL", "https://t.example/technician"}});
  Json relay = mobile_access_info();
  EXPECT_EQ(relay["relayEnabled"], true);
  EXPECT_EQ(relay["relayMode"], "outbound-https-live");
  EXPECT_EQ(relay["publicUrl"], "https://t.example/technician");
  EXPECT_EQ(relay["transport"], "https-relay");
  EXPECT_EQ(relay["networkReady"], true);
  EXPECT_EQ(relay["publicRoot"], "HTTPS://relay.example.com");
  EXPECT_EQ(relay["internetReady"], true);
  // The live bridge status, filled from the credential provider.
  struct Provider : TechGatewayCredentialProvider {
    std::string credential() override { return "secret-credential"; }
    Json identity() override { return {{"tenantCode", "TV-000001"}, {"tenantUuid", "u-1"}}; }
  };
  // The provider is shared by the whole process. It is taken back right after the status is read,
  // or later calls and other tests would still get these values.
  set_tech_gateway_credential_provider(std::make_shared<Provider>());
  // This feeds the bridge's runtime state directly, without a connection. The lastError member
  // comes out in the status below, the token must not.
  detail::tech_bridge_runtime_update({{"bridgeToken", "bridge-secret"}, {"lastError", "x"}});
  Json status = mobile_access_info()["relayStatus"];
  set_tech_gateway_credential_provider(nullptr);
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["enabled"], true);
  // The status reports the credential as a yes or no: the provider's non-empty text turns into
  // true and the text itself is not handed on.
  EXPECT_EQ(status["credentialReady"], true);
  EXPECT_EQ(status["tenantReady"], true);
  EXPECT_EQ(status["tenantCode"], "TV-000001");
  EXPECT_EQ(status["lastError"], "x");
  std::string text = json::spaced(mobile_access_info());
  EXPECT_EQ(text.find("secret-credential"), std::string::npos);
  EXPECT_EQ(text.find("bridge-secret"), std::string::npos);

  // A gateway on plain http does not switch the relay on, though its address still appears as
  // publicRoot. Configured and usable are thus two questions, and relayEnabled answers the second.
  install({{"TAVEK_TECH_GATEWAY_URL", "http://relay.example.com"}});
  Json plain = mobile_access_info();
  EXPECT_EQ(plain["relayEnabled"], false);
  EXPECT_EQ(plain["publicRoot"], "http://relay.example.com");
  EXPECT_EQ(plain["transport"], "https");
}

}  // namespace
}  // namespace tavek::technicians
