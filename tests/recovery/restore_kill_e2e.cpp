// The built server killed at moments spread over one restore of a large document: after each kill and
// restart the database passes its quick check and holds the state either wholly before the restore or
// wholly after it (safety backup, restored document, next revision and audit row together).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/json_text.h"
#include "server/config.h"
#include "server/security/install_key.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_data.h"
#include "tests/http/raw_client.h"
#include "tests/support/program_world.h"

namespace tavek::testing {
namespace {

// Each server run has to print this line before the test goes on to poll its port.
const char* const kBanner = "Press Ctrl+C to stop the local server.";

// The login calls pass an empty token because they are what hands one out; the later calls pass
// the token from the login reply.
std::string request(const std::string& path, const std::string& token, const Json& body) {
  return json_post(path, token, json::spaced(body));
}

// Makes up to 1000 probes 10 ms apart, so it gives up after roughly ten seconds and returns false,
// which the caller's ASSERT turns into a failure.
bool wait_listening(std::uint16_t port) {
  for (int i = 0; i < 1000; ++i) {
    if (port_open(port)) return true;
    ::usleep(10000);
  }
  return false;
}

// A document large enough that its restore takes a while; the company name tells the two apart.
Json large_document(const std::string& name) {
  Json data = store::empty_data(name, "0551234567");
  // The notes alone come to 3000 × 200 = 600,000 bytes, which stretches the restore enough for a
  // kill to land inside it.
  for (int i = 0; i < 3000; ++i) {
    data["orders"].push_back(Json{{"id", "o" + std::to_string(i)},
                                  {"title", "صيانة مكيف الوحدة رقم " + std::to_string(i)},
                                  {"notes", std::string(200, 'x')}});
  }
  for (int i = 0; i < 500; ++i)
    data["clients"].push_back(Json{{"id", "c" + std::to_string(i)}, {"name", "عميل " + std::to_string(i)}});
  return data;
}

// What one restore changes, read before and after each round; the fields have to move together or
// not at all.
struct Snapshot {
  std::string name;  // the stored document's company name
  std::int64_t revision = 0;
  std::int64_t pre_restore = 0;
  std::int64_t restore_audits = 0;
  std::string quick_check;
};

// Runs only between server processes. After a kill this connection is the first to open the file,
// so SQLite discards an unfinished transaction here, before the values are read.
Snapshot snapshot(const fs::path& db) {
  store::Connection c(db);
  Snapshot s;
  s.quick_check = c.query_one("PRAGMA quick_check")->begin()->get<std::string>();
  // Tenant 1 is the only tenant, created through the API in a fresh folder, which is also why the
  // two counts below need no tenant filter.
  s.name = json::parse(c.query_one("SELECT data_json FROM tenant_data WHERE tenant_id=1")
                           ->at("data_json")
                           .get<std::string>())["company"]["name"];
  s.revision =
      c.query_one("SELECT revision FROM tenant_meta WHERE tenant_id=1")->at("revision").get<std::int64_t>();
  s.pre_restore = c.query_one("SELECT count(*) AS n FROM server_backups WHERE reason='pre_restore'")
                      ->at("n")
                      .get<std::int64_t>();
  s.restore_audits =
      c.query_one("SELECT count(*) AS n FROM audit WHERE action='restore'")->at("n").get<std::int64_t>();
  return s;
}

TEST(RestoreKilled, EachKillLeavesTheStateWhollyBeforeOrWhollyAfter) {
  ProgramFolder folder;
  const fs::path db = folder / "tavek_v09.db";
  auto env_for = [&](std::uint16_t port) {
    auto env = folder.environment(port);
    env["TAVEK_ADMIN_KEY"] = "owner-key-of-the-test";
    return env;
  };
  std::string code;
  {
    // The first run lets the server itself build the database and the tenant. It must exit cleanly
    // before the block below opens the same file directly.
    const std::uint16_t port = free_port();
    ServerProcess p(folder, env_for(port));
    ASSERT_TRUE(p.wait_for_output(kBanner)) << p.out() << p.err();
    ASSERT_TRUE(wait_listening(port));
    const auto login = testing::exchange(
        port, request("/api/admin/login", "", Json{{"admin_key", "owner-key-of-the-test"}}));
    ASSERT_EQ(login.status, 200) << login.raw;
    const auto created = testing::exchange(
        port,
        request("/api/admin/tenants", json::parse(login.body).at("token").get<std::string>(),
                Json{{"name", "مؤسسة الصيانة"}, {"phone", "0551234567"}, {"accessCode", "first-code"}}));
    ASSERT_EQ(created.status, 200) << created.raw;
    code = json::parse(created.body).at("tenant").at("tenantCode").get<std::string>();
    p.signal(SIGINT);
    ASSERT_EQ(p.wait_exit(), 0) << p.err();
  }
  // Two signed backups under the folder's own install key, and the first document stored.
  std::int64_t backup_of[2] = {0, 0};
  {
    // The test process loads the same folder's configuration and drops its cached key, so that the
    // backups it signs carry a signature the server accepts on restore.
    server::install_config(
        server::ServerConfig::load({{"TAVEK_PBKDF2_ITERATIONS", "120000"}}, folder.path()));
    security::reset_security_key_cache();
    store::Connection c(db);
    // backup_of[k] holds the document named with k, so the index alone tells which name a finished
    // restore must leave.
    for (int k = 0; k < 2; ++k)
      backup_of[k] = store::create_server_backup(c, 1, large_document("نسخة " + std::to_string(k)), 3 + k,
                                                 "manual", "tenant")
                         .first;
    Json first = large_document("نسخة 0");
    store::persist_normalized_data(c, 1, first, 9);
    // Without this commit the backups and the document would vanish with the connection, and the
    // server would find nothing to restore.
    c.commit();
    security::reset_security_key_cache();
  }

  // Round 0 runs one restore to the end and times it; the later rounds kill at fractions of it.
  double full_ms = 0;
  // Kill moments are full_ms * round / 8. If round 0 took 800 ms, round 1 kills after 100 ms and
  // round 7 after 700 ms, so neither the very start nor the full time is used.
  constexpr int kRounds = 7;
  for (int round = 0; round <= kRounds; ++round) {
    const Snapshot before = snapshot(db);
    // The target is the document not stored now, so a finished restore always changes the name.
    // From name 0 the target is backup 1; if the kill undid that restore, the next round aims at
    // backup 1 again.
    const int target = before.name == "نسخة 0" ? 1 : 0;
    const std::uint16_t port = free_port();
    ServerProcess p(folder, env_for(port));
    ASSERT_TRUE(p.wait_for_output(kBanner)) << p.out() << p.err();
    ASSERT_TRUE(wait_listening(port));
    const auto login = testing::exchange(
        port, request("/api/client/login", "", Json{{"subscriber_id", code}, {"access_code", "first-code"}}));
    ASSERT_EQ(login.status, 200) << login.raw;
    const std::string token = json::parse(login.body).at("token").get<std::string>();
    const std::string restore = request(
        "/api/client/backups/" + std::to_string(backup_of[target]) + "/restore", token, Json::object());
    // The connection is opened before the clock starts, so the measured time covers sending the
    // request and reading the reply but not the connecting.
    RawConnection conn(port);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(conn.send(restore));
    if (round == 0) {
      const RawReply reply = parse_reply(conn.read_all(120000));
      full_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      ASSERT_EQ(reply.status, 200) << reply.raw;
      p.signal(SIGINT);
      ASSERT_EQ(p.wait_exit(), 0) << p.err();
    } else {
      // A moment chosen within the restore, not a wait for anything to expire.
      std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(full_ms * round / (kRounds + 1)));
      // SIGKILL cannot be caught, so the server gets no chance to commit, roll back or close the
      // database.
      p.signal(SIGKILL);
      // The exit code is not checked, since a killed process has no clean one; the wait matters
      // because the snapshot must not read while the process still lives.
      p.wait_exit(30000);
    }
    const Snapshot after = snapshot(db);
    EXPECT_EQ(after.quick_check, "ok") << round;
    // Timing decides which side of the commit a kill falls on, so both outcomes are accepted. The
    // safety backup count picks the side and the other fields must agree: a new backup beside the
    // old name, for instance, fails.
    const bool done = after.pre_restore == before.pre_restore + 1;
    if (done) {
      EXPECT_EQ(after.name, "نسخة " + std::to_string(target)) << round;
      EXPECT_EQ(after.revision, before.revision + 1) << round;
      EXPECT_EQ(after.restore_audits, before.restore_audits + 1) << round;
    } else {
      EXPECT_EQ(after.pre_restore, before.pre_restore) << round;
      EXPECT_EQ(after.name, before.name) << round;
      EXPECT_EQ(after.revision, before.revision) << round;
      EXPECT_EQ(after.restore_audits, before.restore_audits) << round;
    }
    if (round == 0) {
      // Round 0 received status 200, so its restore must already be stored; here the state before
      // it would be a failure.
      EXPECT_TRUE(done);
    }
  }
}

}  // namespace
}  // namespace tavek::testing
