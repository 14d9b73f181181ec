// The built server program and the data-profile guard at start: a clear first start, a blocked
// start, and the test profile, which leaves the guard's status alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "base/files.h"
#include "base/json_text.h"
#include "tests/recovery/recovery_world.h"
#include "tests/support/program_world.h"

namespace tavek::recovery {
namespace {

using namespace testing;
using tavek::testing::free_port;
using tavek::testing::port_open;
using tavek::testing::ProgramFolder;
using tavek::testing::ServerProcess;

// The tests wait for this line to know that the start got past the guard, and its absence shows
// that the start was stopped.
const char* const kBanner = "Press Ctrl+C to stop the local server.";

// The folder has no test database, which the status reports as "missing" without blocking. The
// status file must already be there when the banner appears.
TEST(StartupGuard, FirstNormalStartRecordsAClearVerdictAndServes) {
  ProgramFolder folder;
  ServerProcess server(folder, folder.environment(free_port()));
  ASSERT_TRUE(server.wait_for_output(kBanner)) << server.out() << server.err();
  const std::string text = bytes(folder / ".tavek_data_profile_guard.json");
  const Json status = json::parse(text);
  EXPECT_EQ(status["block"], false);
  EXPECT_EQ(status["reason"], "ok");
  EXPECT_EQ(status["warning"], "");
  EXPECT_EQ(status["test"]["quickCheck"], "missing");
  // The guard records the resolved path, so the folder is made canonical before comparing; a
  // temporary folder may be reached through a link.
  EXPECT_EQ(status["normal"]["path"], (fs::canonical(folder.path()) / "tavek_v09.db").string());
  // Parsing would hide the layout, so the raw text is compared as well: two blanks of indentation,
  // with "build" first and "checkedAt" second.
  EXPECT_EQ(text.rfind("{\n  \"build\": \"RC2.11.16\",\n  \"checkedAt\": \"", 0), 0u);
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// The normal database has its tables but no tenants, while the test database has one. The program
// must exit with 1, before the banner and without leaving its port open.
TEST(StartupGuard, EmptyNormalBesideATestDatabaseWithTenantsStops) {
  ProgramFolder folder;
  real_schema(folder / "tavek_v09.db");
  tenant_shell(folder / "tavek_subscription_test.db", {"A1"});
  const std::uint16_t port = free_port();
  ServerProcess server(folder, folder.environment(port));
  EXPECT_EQ(server.wait_exit(), 1) << server.out();
  EXPECT_EQ(server.out().find(kBanner), std::string::npos);
  EXPECT_FALSE(port_open(port));
  EXPECT_NE(
      server.err().find("تم إيقاف تشغيل تافك برو لحماية البيانات: قاعدة التشغيل العادية لا تحتوي مؤسسات"),
      std::string::npos)
      << server.err();
  // The verdict is written even when the start is refused, so the reason can be read after the
  // process has ended.
  const Json status = json::parse(bytes(folder / ".tavek_data_profile_guard.json"));
  EXPECT_EQ(status["block"], true);
  EXPECT_EQ(status["reason"], "normal_empty_test_has_tenants");
  EXPECT_EQ(status["test"]["tenants"], 1);
}

TEST(StartupGuard, TestProfileLeavesTheStatusFileAlone) {
  ProgramFolder folder;
  const std::string earlier = "{\n  \"block\": true\n}";
  // Differs from what the guard writes, so a rewrite would show. It also says block true, and the
  // server must serve all the same under this profile.
  files::write_in_place(folder / ".tavek_data_profile_guard.json", earlier);
  auto env = folder.environment(free_port());
  env["TAVEK_RUN_PROFILE"] = "subscription_test";
  ServerProcess server(folder, env);
  ASSERT_TRUE(server.wait_for_output(kBanner)) << server.out() << server.err();
  EXPECT_EQ(bytes(folder / ".tavek_data_profile_guard.json"), earlier);
  // The profile works on its own database and doesn't create the normal one.
  EXPECT_TRUE(fs::exists(folder / "tavek_subscription_test.db"));
  EXPECT_FALSE(fs::exists(folder / "tavek_v09.db"));
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

}  // namespace
}  // namespace tavek::recovery
