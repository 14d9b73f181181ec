// The built server program's --set-owner-key: the key typed twice on standard input becomes the
// owner key file, refused while the environment fixes the hash, and the server then opens the owner
// console with that key.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/files.h"
#include "platform/process.h"
#include "tests/http/raw_client.h"
#include "tests/support/program_world.h"

namespace tavek::testing {
namespace {

// Runs the program to its end with input as its whole standard input. env is taken by value, so a
// run cannot change the map the test uses later.
platform::RunResult set_owner_key(const ProgramFolder& folder, std::map<std::string, std::string> env,
                                  const std::string& input) {
  platform::RunOptions o;
  o.argv = {(folder / "TavekProServer").string(), "--set-owner-key"};
  o.cwd = folder.path();
  o.env = std::move(env);
  o.stdin_data = input;
  o.timeout_seconds = 60;
  return platform::run(o);
}

TEST(SetOwnerKeyProgram, StoresTheKeyTheServerThenAccepts) {
  ProgramFolder folder;
  const std::uint16_t port = free_port();
  auto env = folder.environment(port);
  const fs::path key_file = folder / ".tavek_owner_auth";

  // Nine characters, so the minimum of twelve is what refuses this key.
  auto refused = set_owner_key(folder, env, "short-key\nshort-key\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("مفتاح المالك الجديد يجب ألا يقل عن 12 خانة"), std::string::npos);
  // Works on a copy, as env must stay without the hash for the later runs. The 15-character key
  // meets the length rule, which leaves the variable as the reason for status 1.
  auto fixed = env;
  fixed["TAVEK_ADMIN_KEY_HASH"] = "pbkdf2_sha256$120000$00$00";
  EXPECT_EQ(set_owner_key(folder, fixed, "first-owner-key\nfirst-owner-key\n").exit_code, 1);
  EXPECT_FALSE(fs::exists(key_file));

  auto stored = set_owner_key(folder, env, "first-owner-key\nfirst-owner-key\n");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_NE(stored.out.find(".tavek_owner_auth"), std::string::npos);
  // rfind at position 0 is a prefix test: the file starts with the hash scheme, not with the typed
  // key.
  EXPECT_EQ(files::read(key_file)->rfind("pbkdf2_sha256$", 0), 0u);

  ServerProcess server(folder, env);
  ASSERT_TRUE(server.wait_for_output("Press Ctrl+C to stop the local server.")) << server.err();
  bool up = false;
  // The banner can appear before the port accepts connections, so this polls for about five
  // seconds (500 tries, 10 ms apart).
  for (int i = 0; i < 500 && !(up = port_open(port)); ++i) ::usleep(10000);
  ASSERT_TRUE(up);
  // Logging in with the typed text shows that the stored hash matches it.
  const std::string body = R"({"admin_key": "first-owner-key"})";
  auto reply =
      tavek::testing::exchange(port, "POST /api/admin/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(reply.status, 200) << reply.raw;
  EXPECT_NE(reply.body.find("\"sessionHours\": 4"), std::string::npos);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
}  // namespace tavek::testing
