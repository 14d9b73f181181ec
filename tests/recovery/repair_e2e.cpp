// The built server program: the owner signs in, creates an institution, reads its diagnostics and
// repairs it, and both answers carry the real report and result.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "base/json_text.h"
#include "tests/http/raw_client.h"
#include "tests/support/program_world.h"

namespace tavek::testing {
namespace {

// Starts the built server on a temporary folder and walks one institution through the owner's HTTP
// interface. The steps depend on each other: the login yields the token for all later requests,
// and creating the institution yields the id used in the diagnostics and repair paths. request()
// builds the raw text of each call, and the answers are parsed as JSON and checked at fixed
// positions.
const std::string kBannerEnd = "Press Ctrl+C to stop the local server.\n" + std::string(68, '=') + "\n";

// Tries the port up to 500 times, 10 ms apart, so about 5 seconds plus the attempts themselves.
// The banner alone doesn't prove that connections are accepted.
bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    if (port_open(port)) return true;
    ::usleep(10000);
  }
  return false;
}

std::string request(const std::string& method, const std::string& path, const std::string& token,
                    const Json& body = nullptr) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  // A null body means no body, so the header block ends here. An empty object is not null and is
  // sent as JSON, as the repair call does.
  if (body.is_null()) return r + "\r\n";
  // The length must count bytes, not characters; size() does so for the UTF-8 Arabic name.
  const std::string text = json::spaced(body);
  return r + "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
         text;
}

TEST(RepairProgram, OwnerDiagnosticsAndRepairAnswerWithTheRealReportAndResult) {
  ProgramFolder folder;
  const std::uint16_t port = free_port();
  auto env = folder.environment(port);
  // Has to be set before the server starts, and the login below must send the same value.
  env["TAVEK_ADMIN_KEY"] = "owner-key-of-the-test";
  ServerProcess p(folder, env);
  ASSERT_TRUE(p.wait_for_output(kBannerEnd)) << p.out() << p.err();
  ASSERT_TRUE(wait_listening(port));

  const auto login = testing::exchange(
      port, request("POST", "/api/admin/login", "", Json{{"admin_key", "owner-key-of-the-test"}}));
  ASSERT_EQ(login.status, 200) << login.raw;
  const std::string token = json::parse(login.body).at("token").get<std::string>();
  const auto created = testing::exchange(
      port, request("POST", "/api/admin/tenants", token,
                    Json{{"name", "مؤسسة الصيانة"}, {"phone", "0551234567"}, {"accessCode", "first-code"}}));
  ASSERT_EQ(created.status, 200) << created.raw;
  const std::int64_t id = json::parse(created.body).at("tenant").at("id").get<std::int64_t>();

  const auto diagnostics = testing::exchange(
      port, request("GET", "/api/admin/tenants/" + std::to_string(id) + "/diagnostics", token));
  ASSERT_EQ(diagnostics.status, 200) << diagnostics.raw;
  const Json report = json::parse(diagnostics.body).at("diagnostics");
  EXPECT_EQ(report.at("version"), "1.1.0");
  // Asserted rather than expected, because the lines below index into the list up to position 15.
  ASSERT_EQ(report.at("checks").size(), 16u);
  EXPECT_EQ(report.at("checks")[0].at("detail"), "SQLite Quick Check: OK");
  EXPECT_EQ(report.at("checks")[3].at("key"), "security_key");
  EXPECT_EQ(report.at("checks")[3].at("status"), "pass");   // the key file made at start
  EXPECT_EQ(report.at("checks")[15].at("status"), "pass");  // the program folder takes writes

  const auto repaired = testing::exchange(
      port, request("POST", "/api/admin/tenants/" + std::to_string(id) + "/repair", token, Json::object()));
  ASSERT_EQ(repaired.status, 200) << repaired.raw;
  const Json result = json::parse(repaired.body);
  EXPECT_EQ(result.at("ok"), true);
  // A newly created institution needs no correction: the three actions are reported, yet none
  // changed anything.
  EXPECT_EQ(result.at("changes"), 0);
  EXPECT_EQ(result.at("actions").size(), 3u);
  EXPECT_EQ(result.at("after").at("checks")[6].at("detail"), "آخر 2 نسخة موقعة وسليمة");
  EXPECT_EQ(result.at("safeOnly"), true);

  // The server must still shut down cleanly after the repair.
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

}  // namespace
}  // namespace tavek::testing
