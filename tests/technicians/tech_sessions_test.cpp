/*
 * Checks how a technician's session lives in two places: a memory record found by the token and a
 * database row found by the token's hash. Issuing writes both. A request is answered from memory
 * if the record is there; otherwise the row is checked against its expiry and the account, then
 * either renewed and copied back into memory or deleted. Tests clear the memory to stand for a
 * restart and move a fixed clock to age the row.
 */
#include "server/technicians/tech_sessions.h"

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "server/config.h"
#include "server/security/sessions.h"
#include "server/store/db.h"
#include "server/store/open_connection.h"
#include "server/store/schema.h"

namespace tavek::technicians {
namespace {

constexpr double kStart = 1'766'000'000.0;
constexpr double kThirtyDays = 30 * 86400.0;

// The lambda holds its own copy of the token, so the view can outlive the argument. Other headers
// read as empty.
security::RequestView bearer(const std::string& token) {
  return security::RequestView{
      [token](std::string_view name) { return name == "Authorization" ? "Bearer " + token : ""; },
      "192.168.1.30", "/api/tech/orders"};
}

class TechSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: conn() opens the database that the installed config names, here one in
    // the test's own directory.
    server::install_config(server::ServerConfig::load({}, dir_.path()));
    store::Connection c = store::conn();
    store::create_schema(c);
    for (const char* code : {"TV-000001", "TV-000002"}) {
      c.execute("INSERT INTO tenants(tenant_code,name,created_at) VALUES(?,?,?)",
                Json::array({code, code, "2026-01-01T08:00:00"}));
    }
    // The access code has to be the same text that issue() passes, because a row is restored only
    // while its fingerprint matches the account's current code.
    c.execute(
        "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) VALUES(?,?,?,?,?)",
        Json::array({1, "t1", "pbkdf2_sha256$1000$aa$bb", 1, "2026-01-01T08:00:00"}));
    c.commit();
  }

  static std::string issue() { return new_persistent_tech_session(1, "t1", "pbkdf2_sha256$1000$aa$bb"); }

  static void run(const std::string& sql, const Json& params = Json::array()) {
    store::Connection c = store::conn();
    c.execute(sql, params);
    c.commit();
  }

  static std::optional<store::Row> row_of(const std::string& token) {
    return store::conn().query_one("SELECT * FROM technician_sessions WHERE token_hash=?",
                                   Json::array({tech_token_hash(token)}));
  }

  static std::int64_t row_count() {
    return store::conn()
        .query_one("SELECT COUNT(*) AS n FROM technician_sessions")
        ->at("n")
        .get<std::int64_t>();
  }

  static security::SessionStore& memory() { return security::session_stores().tech_sessions; }

  files::TempDir dir_;
  // Built before SetUp runs, so a test's actions happen at kStart until it advances the clock.
  clock::FixedClock clock_{kStart};
};

const TechSession kT1{1, "t1"};

// Row and record both end after 30 days, but the record also has an idle limit of 90 minutes.
TEST_F(TechSessions, IssueWritesTheHashedRowAndTheMemoryRecord) {
  const std::string token = issue();
  ASSERT_EQ(token.size(), 43u);
  const std::optional<store::Row> row = row_of(token);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("tenant_id"), 1);
  EXPECT_EQ(row->at("tech_id"), "t1");
  EXPECT_EQ(row->at("credential_fingerprint"), tech_credential_fingerprint("pbkdf2_sha256$1000$aa$bb"));
  EXPECT_EQ(row->at("created_at"), kStart);
  EXPECT_EQ(row->at("last_seen"), kStart);
  EXPECT_EQ(row->at("expires_at"), kStart + kThirtyDays);
  // The token itself is never stored.
  EXPECT_EQ(store::conn()
                .query("SELECT 1 FROM technician_sessions WHERE token_hash=?", Json::array({token}))
                .size(),
            0u);

  const security::SessionRecord& r = memory().at(token);
  EXPECT_EQ(r.payload, Json::array({1, "t1"}));
  EXPECT_EQ(r.expires, kStart + kThirtyDays);
  EXPECT_EQ(r.idle_until, kStart + 90 * 60);
  EXPECT_EQ(tech_session(bearer(token)), kT1);
}

// A restore counts the 30 days anew: one day after issue, the row runs to day 31. Its created_at
// stays, while the new memory record takes the time of the restore as its creation.
TEST_F(TechSessions, RestoreAfterRestartSlidesTheRow) {
  const std::string token = issue();
  memory().clear();
  clock_.advance(86400);
  EXPECT_EQ(tech_session(bearer(token)), kT1);
  const std::optional<store::Row> row = row_of(token);
  EXPECT_EQ(row->at("last_seen"), kStart + 86400);
  EXPECT_EQ(row->at("expires_at"), kStart + 86400 + kThirtyDays);
  EXPECT_EQ(row->at("created_at"), kStart);
  const security::SessionRecord& r = memory().at(token);
  EXPECT_EQ(r.created, kStart + 86400);
  EXPECT_EQ(r.expires, kStart + 86400 + kThirtyDays);
}

// A hit in memory reads neither row nor account. A change to an account therefore takes hold at
// once only if the technician's memory records are dropped too.
TEST_F(TechSessions, MemoryHitLeavesRowAndAccountAlone) {
  const std::string token = issue();
  clock_.advance(60);
  run("UPDATE technician_accounts SET enabled=0");
  EXPECT_EQ(tech_session(bearer(token)), kT1);
  EXPECT_EQ(row_of(token)->at("last_seen"), kStart);
  // After the drop the next request goes to the row, which the disabled account refuses.
  security::drop_tech_sessions(1, "t1");
  EXPECT_EQ(tech_session(bearer(token)), std::nullopt);
  EXPECT_FALSE(row_of(token));
}

// With now at kStart + 100, an expiry of +100 still passes and one of +99.5 doesn't.
TEST_F(TechSessions, RowAtItsExpiryIsStillAcceptedButNotAfter) {
  const std::string kept = issue();
  const std::string lost = issue();
  memory().clear();
  run("UPDATE technician_sessions SET expires_at=? WHERE token_hash=?",
      Json::array({kStart + 100, tech_token_hash(kept)}));
  run("UPDATE technician_sessions SET expires_at=? WHERE token_hash=?",
      Json::array({kStart + 99.5, tech_token_hash(lost)}));
  clock_.advance(100);
  EXPECT_EQ(tech_session(bearer(kept)), kT1);
  EXPECT_EQ(row_of(kept)->at("expires_at"), kStart + 100 + kThirtyDays);
  EXPECT_EQ(tech_session(bearer(lost)), std::nullopt);
  EXPECT_FALSE(row_of(lost));
}

// A refusal deletes only the row of the token presented. The other row, though it would be refused
// too, stays for now.
TEST_F(TechSessions, ChangedAccountDeletesTheRow) {
  struct Case {
    const char* what;
    const char* sql;
  };
  const std::vector<Case> cases = {
      // Even a fresh hash of the same code is a new credential.
      {"re-keyed", "UPDATE technician_accounts SET access_code='pbkdf2_sha256$1000$cc$dd'"},
      {"disabled", "UPDATE technician_accounts SET enabled=0"},
      {"deleted", "DELETE FROM technician_accounts"},
  };
  for (const Case& c : cases) {
    // Each case alters or removes the account, so it is set up anew before the next.
    run("DELETE FROM technician_accounts");
    run("INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) "
        "VALUES(1,'t1',?,1,'x')",
        Json::array({"pbkdf2_sha256$1000$aa$bb"}));
    const std::string token = issue();
    const std::string other = issue();
    memory().clear();
    run(c.sql);
    EXPECT_EQ(tech_session(bearer(token)), std::nullopt) << c.what;
    EXPECT_FALSE(row_of(token)) << c.what;
    EXPECT_TRUE(row_of(other)) << c.what;
    EXPECT_EQ(memory().count(token), 0u) << c.what;
  }
}

// An unknown token must neither touch the stored row nor leave a record in memory, and a view
// without headers counts as having no token.
TEST_F(TechSessions, UnknownOrMissingTokenYieldsNothing) {
  const std::string token = issue();
  memory().clear();
  EXPECT_EQ(tech_session(bearer(security::new_token())), std::nullopt);
  EXPECT_EQ(tech_session(security::RequestView{}), std::nullopt);
  EXPECT_EQ(row_count(), 1);
  EXPECT_TRUE(memory().empty());
}

TEST_F(TechSessions, EmptyTokenNeverOpensTheDatabase) {
  // A new directory holds no database, so a file at DB_PATH afterwards would show that the call
  // opened one.
  files::TempDir elsewhere;
  server::install_config(server::ServerConfig::load({}, elsewhere.path()));
  EXPECT_EQ(tech_session(bearer("")), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(server::config().DB_PATH));
}

TEST_F(TechSessions, IssuingPurgesExpiredRowsOfEveryTenant) {
  // Values go in by position, so they have to follow the table's column order, with the expiry
  // last.
  auto put = [](const char* hash, int tenant, double expires) {
    run("INSERT INTO technician_sessions VALUES(?,?,?,'f',0,0,?)",
        Json::array({hash, tenant, "t9", expires}));
  };
  put("old-1", 1, kStart - 1);
  put("old-2", 2, kStart - 0.5);
  put("edge", 2, kStart);
  put("live", 1, kStart + 10);
  const std::string token = issue();
  std::set<std::string> left;
  for (const store::Row& r : store::conn().query("SELECT token_hash FROM technician_sessions")) {
    left.insert(r.at("token_hash").get<std::string>());
  }
  // Strictly earlier than now: a row at its expiry stays.
  EXPECT_EQ(left, (std::set<std::string>{"edge", "live", tech_token_hash(token)}));
}

// The memory record stays, so ending a session takes a drop from memory as well. An empty token
// deletes nothing.
TEST_F(TechSessions, DeleteRemovesOnlyTheRow) {
  const std::string token = issue();
  const std::string other = issue();
  delete_persistent_tech_session(token);
  delete_persistent_tech_session("");
  EXPECT_FALSE(row_of(token));
  EXPECT_TRUE(row_of(other));
  EXPECT_EQ(memory().count(token), 1u);
}

TEST_F(TechSessions, TwoRestoresOfOneTokenAtOnceBothSucceed) {
  const std::string token = issue();
  memory().clear();
  clock_.advance(3600);
  // Holds each thread back until both are ready, so that the two restores overlap as far as
  // possible.
  std::barrier start(2);
  std::optional<TechSession> results[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = tech_session(bearer(token));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(results[0], kT1);
  EXPECT_EQ(results[1], kT1);
  // The clock stands still, so both restores work out the same expiry and the order of their
  // writes doesn't matter.
  EXPECT_EQ(row_of(token)->at("expires_at"), kStart + 3600 + kThirtyDays);
  EXPECT_EQ(memory().count(token), 1u);
}

// The expected texts are the well-known SHA-256 digests of the empty input and of "abc". A
// different hash would leave rows already stored out of reach of their tokens.
TEST(TechSessionNames, TokenHashAndCredentialFingerprintAreHexSha256) {
  EXPECT_EQ(tech_token_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tech_credential_fingerprint("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tavek::technicians
