// The built server answers outside input that a name or a lookup cannot hold the way it answers any
// other miss: static paths beyond the file system's name and path limits get the 404 page with
// nothing on standard error, and an order id longer than the route's ids names no order, even when
// its first 80 characters are another order's whole id.
#include <gtest/gtest.h>

#include <string>

#include "base/json_text.h"
#include "tests/http/server_program.h"

namespace tavek::testing {
namespace {

using OutsideInput = OwnedServerTest;

TEST_F(OutsideInput, StaticPathsBeyondTheFileSystemsLimitsAreMissingFiles) {
  const std::string segment(256, 's');
  std::string deep;
  while (deep.size() <= 4096) deep += "/" + std::string(200, 'd');
  for (const std::string& path : {"/" + segment, "/" + segment + "/client.html", "/client/" + segment, deep,
                                  "/" + std::string(5000, 'p') + ".js"}) {
    for (const char* method : {"GET", "HEAD"}) {
      const RawReply r =
          server_.send(std::string(method) + " " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_EQ(r.status, 404) << method << " " << path.size() << ": " << r.raw.substr(0, 300);
      if (std::string(method) == "GET") EXPECT_NE(r.body.find("File not found"), std::string::npos);
    }
  }
  EXPECT_EQ(server_.send(api_request("GET", "/client", "")).status, 200);
  const std::string err = stop();
  EXPECT_EQ(err.find(segment), std::string::npos) << err.substr(0, 2000);
  EXPECT_EQ(err.find(std::string(200, 'd')), std::string::npos) << err.substr(0, 2000);
}

TEST_F(OutsideInput, AnOrderIdLongerThanTheRoutesIdsNamesNoOrder) {
  const std::string owner = owner_token(server_, kOwnerKey);
  const Json tenant = create_institution(server_, owner, "مؤسسة الصيانة", "first-code");
  const std::string token =
      institution_token(server_, tenant.at("tenantCode").get<std::string>(), "first-code");
  const std::string id80(80, 'K');
  Json data = {
      {"company", {{"name", "مؤسسة الصيانة"}}},
      {"clients", Json::array({{{"id", "c1"}, {"name", "سالم"}}})},
      {"techs", Json::array({{{"id", "t1"}, {"name", "خالد"}, {"status", "active"}}})},
      {"assets", Json::array()},
      {"orders", Json::array({{{"id", id80}, {"clientId", "c1"}, {"techId", "t1"}, {"status", "open"}}})},
      {"contracts", Json::array()},
      {"customerReceipts", Json::array()},
      {"events", Json::array()}};
  const std::int64_t revision = save_document(server_, token, data);
  ASSERT_GT(revision, 0);

  for (const std::string& id : {id80 + std::string(59920, 'Z'), id80 + "Z"}) {
    const RawReply r = server_.send(api_post("/api/client/orders/" + id + "/assignment-action", token,
                                             Json{{"action", "cancel"}, {"reason", "سبب واضح"}}));
    EXPECT_EQ(r.status, 404) << id.size() << ": " << r.raw.substr(0, 300);
    EXPECT_EQ(r.body, "{\"error\": \"أمر العمل غير موجود\"}");
  }
  const RawReply now = server_.send(api_request("GET", "/api/client/data", token));
  ASSERT_EQ(now.status, 200);
  const Json read = json::parse(now.body);
  EXPECT_EQ(read.at("revision"), revision);
  const Json& order = read.at("data").at("orders").at(0);
  EXPECT_EQ(order.at("id"), id80);
  EXPECT_EQ(order.at("status"), "open");
  EXPECT_EQ(order.at("techId"), "t1");
  EXPECT_FALSE(order.contains("cancelledAt"));
  stop();
}

}  // namespace
}  // namespace tavek::testing
