// The server program started in a temporary program folder: it serves after a first start, stops
// on a damaged database or a taken port, purges ended technician sessions and ends with status 0 on
// SIGINT or SIGTERM.
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/http/raw_client.h"
#include "tests/support/program_world.h"

namespace tavek::testing {
namespace {

// Waiting for the closing rule as well as the Ctrl+C line means that the whole banner has been
// captured before a test inspects it.
const std::string kBannerEnd = "Press Ctrl+C to stop the local server.\n" + std::string(68, '=') + "\n";

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Waits for the listener after the banner (the banner is printed just before it binds).
bool wait_listening(std::uint16_t port) {
  // 500 tries with 10 ms between them give the server about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (port_open(port)) return true;
    ::usleep(10000);
  }
  return false;
}

// Starts once so that the schema exists, then stops.
void first_start(const ProgramFolder& folder) {
  // The port is picked anew for each start; only the folder, with its database, carries over to
  // the next one.
  std::uint16_t port = free_port();
  ServerProcess p(folder, folder.environment(port));
  ASSERT_TRUE(p.wait_for_output(kBannerEnd)) << p.out() << p.err();
  ASSERT_TRUE(wait_listening(port));
  p.signal(SIGINT);
  // Waits for the process to end, so that the caller can edit the database file without a running
  // server beside it.
  ASSERT_EQ(p.wait_exit(), 0) << p.err();
}

TEST(StartupProgram, FirstStartInAnEmptyFolderServesUntilInterrupted) {
  ProgramFolder folder;
  std::uint16_t port = free_port();
  ServerProcess p(folder, folder.environment(port));
  ASSERT_TRUE(p.wait_for_output(kBannerEnd)) << p.out() << p.err();
  // An empty folder holds no earlier database, so no snapshot line may come before the banner. The
  // next check relies on this, as it wants the rule at position 0.
  EXPECT_EQ(p.out().find("QA safety snapshot"), std::string::npos);
  EXPECT_EQ(p.out().rfind(std::string(68, '=') + "\nTavek Pro v1.1.2 Commercial RC2.11.16", 0), 0u);
  EXPECT_NE(p.out().find("Client : http://127.0.0.1:" + std::to_string(port) + "/client\n"),
            std::string::npos);
  ASSERT_TRUE(wait_listening(port));

  auto page = tavek::testing::exchange(port, get("/client"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // An unknown path under /api must answer with the JSON error and not with a page.
  auto api = tavek::testing::exchange(port, get("/api/none"));
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "{\"error\": \"API غير موجود\"}");
  EXPECT_TRUE(std::filesystem::exists(folder / "tavek_v09.db"));
  EXPECT_TRUE(std::filesystem::exists(folder / ".tavek_security_key"));

  // The log line may arrive after the client has its reply, so wait for it before the signal ends
  // the process.
  ASSERT_TRUE(p.wait_for_output("\"GET /api/none HTTP/1.1\" 404 -\n"));
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
  EXPECT_FALSE(port_open(port));
}

TEST(StartupProgram, BannerLinesForPublicAddressAndRelayAndStopOnSigterm) {
  ProgramFolder folder;
  std::uint16_t port = free_port();
  auto env = folder.environment(port);
  env["TAVEK_PUBLIC_URL"] = "https://pub.example.com/";
  env["TAVEK_TECH_GATEWAY_URL"] = "https://127.0.0.1:9/";
  ServerProcess p(folder, env);
  // The relay line follows the closing rule, so waiting for kBannerEnd could return before it has
  // been printed.
  ASSERT_TRUE(p.wait_for_output("(outbound HTTPS; no direct inbound port)\n")) << p.out() << p.err();
  EXPECT_NE(p.out().find("Production hard lock\nPublic technician URL (HTTPS gateway): "
                         "https://pub.example.com/technician\nPress Ctrl+C"),
            std::string::npos);
  EXPECT_NE(p.out().find(kBannerEnd + "Tech relay gateway: https://127.0.0.1:9 (outbound HTTPS; no direct "
                                      "inbound port)\n"),
            std::string::npos);
  // Only the https scheme is compared, not the address that follows it.
  EXPECT_NE(p.out().find("Tech LAN  : https://"), std::string::npos);
  ASSERT_TRUE(wait_listening(port));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(), 0) << p.err();
}

TEST(StartupProgram, ForeignKeyViolationStopsStartWithoutAPort) {
  ProgramFolder folder;
  first_start(folder);
  {
    SQLite::Database db((folder / "tavek_v09.db").string(), SQLite::OPEN_READWRITE);
    // With enforcement off, this connection accepts a row for tenant 99, which has no tenants row.
    // That single orphan is the foreignKeyErrors count of 1 expected below.
    db.exec("PRAGMA foreign_keys=OFF");
    db.exec("INSERT INTO tenant_meta(tenant_id,revision,updated_at) VALUES(99,1,'2026-01-01T00:00:00')");
  }
  std::uint16_t port = free_port();
  ServerProcess p(folder, folder.environment(port));
  // No signal is sent: the program has to end by itself, with status 1.
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_NE(p.err().find("Database integrity check failed: {'quickCheck': 'ok', 'foreignKeyErrors': 1}"),
            std::string::npos)
      << p.err();
  // The integrity check comes before the banner, so the console must not tell the user that a
  // server is running.
  EXPECT_EQ(p.out().find("Press Ctrl+C"), std::string::npos);
  EXPECT_FALSE(port_open(port));
}

TEST(StartupProgram, PortInUseStopsAfterTheBanner) {
  ProgramFolder folder;
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed struct leaves sin_port at 0, which lets the system choose a free port. getsockname
  // then reads back the chosen one for the server's environment.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The test keeps this socket listening until the server has exited, so the server's own bind to
  // the port fails.
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  ServerProcess p(folder, folder.environment(ntohs(a.sin_port)));
  EXPECT_EQ(p.wait_exit(), 1);
  // Binding follows the banner, so standard output ends with the complete banner and the reason
  // goes to standard error.
  EXPECT_TRUE(p.out().ends_with(kBannerEnd)) << p.out();
  EXPECT_NE(p.err().find("Address already in use"), std::string::npos) << p.err();
  ::close(holder);
}

TEST(StartupProgram, EndedTechnicianSessionsArePurged) {
  ProgramFolder folder;
  first_start(folder);
  {
    SQLite::Database db((folder / "tavek_v09.db").string(), SQLite::OPEN_READWRITE);
    // Gives the session rows below an existing tenant to refer to.
    db.exec("INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(1,'T1','t','2026-01-01T00:00:00')");
    // The rows differ in token and expiry only. Read as seconds since 1970, 1000 is long past and
    // 99999999999 is far ahead, so just 'old' has ended.
    db.exec(
        "INSERT INTO "
        "technician_sessions(token_hash,tenant_id,tech_id,credential_fingerprint,created_at,last_seen,"
        "expires_at) VALUES('old',1,'1','f',1,1,1000),('live',1,'1','f',1,1,99999999999)");
  }
  std::uint16_t port = free_port();
  ServerProcess p(folder, folder.environment(port));
  // The purge runs before the banner is printed, so once the banner is complete the table can be
  // read while the server is still up.
  ASSERT_TRUE(p.wait_for_output(kBannerEnd)) << p.err();
  {
    SQLite::Database db((folder / "tavek_v09.db").string(), SQLite::OPEN_READONLY);
    // group_concat folds the column into one string, so comparing it with "live" also proves that
    // no second row is left.
    SQLite::Statement q(db, "SELECT group_concat(token_hash) FROM technician_sessions");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "live");
  }
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(StartupProgram, MobileAccessFileOfAnEarlierVersionIsCarriedIntoTheSettings) {
  ProgramFolder folder;
  first_start(folder);
  {
    // The tenants are added after the first start, so the next start finds two tenants together
    // with the old file.
    SQLite::Database db((folder / "tavek_v09.db").string(), SQLite::OPEN_READWRITE);
    db.exec(
        "INSERT INTO tenants(id,tenant_code,name,created_at) VALUES(1,'T1','a','2026-01-01T00:00:00'),"
        "(2,'T2','b','2026-01-01T00:00:00')");
  }
  // The file has one switch for the whole installation, while the settings keep one per tenant.
  // The start must therefore copy it to both tenants.
  files::write_in_place(folder / ".tavek_mobile_access.json", "{\"enabled\": true, \"updatedAt\": \"x\"}");
  std::uint16_t port = free_port();
  ServerProcess p(folder, folder.environment(port));
  ASSERT_TRUE(p.wait_for_output(kBannerEnd)) << p.err();
  {
    SQLite::Database db((folder / "tavek_v09.db").string(), SQLite::OPEN_READONLY);
    // Each entry reads tenant:flag, so 1:1,2:1 means that tenants 1 and 2 both have mobile access
    // on.
    SQLite::Statement q(
        db, "SELECT group_concat(tenant_id || ':' || mobile_access_enabled) FROM tenant_settings");
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "1:1,2:1");
  }
  p.signal(SIGINT);
  EXPECT_EQ(p.wait_exit(), 0);
}

}  // namespace
}  // namespace tavek::testing
