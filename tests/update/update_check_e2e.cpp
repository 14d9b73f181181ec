// The built server program asks the update service it is told of and answers the institution with
// the real update record, written to the program folder's state file as well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "base/json_text.h"
#include "tests/fakes/update_service/fake_update_service.h"
#include "tests/http/raw_client.h"
#include "tests/support/program_world.h"
#include "tests/support/test_ca.h"

namespace tavek::testing {
namespace {

namespace us = fakes::update_service;

// The test waits for this exact text before sending anything, so a change to the last banner line
// or to the 68-character rule stops it at that wait.
const std::string kBannerEnd = "Press Ctrl+C to stop the local server.\n" + std::string(68, '=') + "\n";

// An empty token leaves out the Authorization header, and a null body ends the request after the
// headers with no Content-Length.
std::string request(const std::string& method, const std::string& path, const std::string& token,
                    const Json& body = nullptr) {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
  if (!token.empty()) r += "Authorization: Bearer " + token + "\r\n";
  if (body.is_null()) return r + "\r\n";
  // The body is turned into text once, so the length and the bytes sent agree; size() counts
  // bytes, as Content-Length needs when the text holds Arabic.
  const std::string text = json::spaced(body);
  return r + "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
         text;
}

TEST(UpdateCheckProgram, TheInstitutionGetsTheRealRecord) {
  const us::SigningKey key = us::SigningKey::generate(3072);
  us::FakeUpdateService service;
  service.set_token("stable", key.token_of(us::manifest("stable", "1.1.1", "RC1")));

  ProgramFolder folder;
  // This must be the key that signed the token and must sit in the program folder, or the record
  // would come back with ok false.
  files::write_in_place(folder / "update_signing_public_key.json", json::indented(key.jwk()));
  const std::uint16_t port = free_port();
  auto env = folder.environment(port);
  env["TAVEK_ADMIN_KEY"] = "owner-key-of-the-test";
  env["TAVEK_UPDATE_BASE_URL"] = service.url() + "/";
  env["TAVEK_UPDATE_CA_FILE"] = TestCa::shared().ca_file.string();
  ServerProcess p(folder, env);
  ASSERT_TRUE(p.wait_for_output(kBannerEnd)) << p.out() << p.err();
  // The banner alone does not prove that the port accepts connections, so it is polled for up to
  // 500 x 10 ms, about 5 s. A port still closed then shows up as a failed login below.
  for (int i = 0; i < 500 && !port_open(port); ++i) ::usleep(10000);

  const auto owner = tavek::testing::exchange(
      port, request("POST", "/api/admin/login", "", Json{{"admin_key", "owner-key-of-the-test"}}));
  ASSERT_EQ(owner.status, 200) << owner.raw;
  const std::string owner_token = json::parse(owner.body).at("token").get<std::string>();
  const auto created = tavek::testing::exchange(
      port, request("POST", "/api/admin/tenants", owner_token,
                    Json{{"name", "مؤسسة"}, {"phone", "0551234567"}, {"accessCode", "first-code"}}));
  ASSERT_EQ(created.status, 200) << created.raw;
  // The id is fixed rather than read from the answer above, so the tenant must be the first one in
  // a new folder.
  const auto login = tavek::testing::exchange(
      port, request("POST", "/api/client/login", "",
                    Json{{"subscriber_id", "TV-000001"}, {"access_code", "first-code"}}));
  ASSERT_EQ(login.status, 200) << login.raw;
  const std::string token = json::parse(login.body).at("token").get<std::string>();

  const auto update = tavek::testing::exchange(port, request("GET", "/api/client/update", token));
  ASSERT_EQ(update.status, 200) << update.raw;
  const Json record = json::parse(update.body);
  EXPECT_EQ(record.at("ok"), true) << update.body;
  EXPECT_EQ(record.at("available"), true);
  EXPECT_EQ(record.at("currentVersion"), "1.1.0");
  EXPECT_EQ(record.at("currentBuild"), "RC2.11.16");
  // The comparison is on text, so key order and indentation count too; a missing file reads as ""
  // and fails.
  EXPECT_EQ(files::read(folder / ".tavek_update_state.json").value_or(""), json::indented(record));
  // One request in all means that start-up and the logins did not ask the service. ASSERT guards
  // the index on the next line.
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].header("User-Agent"), "TavekPro/1.1.0 RC2.11.16");
}

}  // namespace
}  // namespace tavek::testing
