/*
 * Exercises the technician account helpers against a test database: finding a technician's
 * payload, shaping an account row for output, and dropping the accounts a data document no longer
 * backs. The fixture writes its rows with plain SQL, so a test controls exactly what the helpers
 * read. Sessions live outside the database in a process-wide store, which is why the fixture
 * empties it after each test and why a rollback brings back accounts but not sessions.
 */
#include "server/technicians/accounts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "server/security/sessions.h"
#include "tech_world.h"

namespace tavek::technicians {
namespace {

class Accounts : public testing::TechWorld {
 protected:
  void TearDown() override {
    security::session_stores().tech_sessions.clear();
    TechWorld::TearDown();
  }

  // Leaves the insert uncommitted. A test that rolls back later has to commit first, or it loses
  // these rows along with the changes it wants undone.
  void add_account(std::int64_t tenant, const std::string& tech_id) {
    db().execute(
        "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) VALUES(?,?,?,?,?)",
        Json::array({tenant, tech_id, "pbkdf2_sha256$1000$aa$bb", 1, "2025-06-01T08:00:00"}));
  }

  std::set<std::string> account_ids(std::int64_t tenant) {
    std::set<std::string> ids;
    for (const store::Row& r :
         db().query("SELECT tech_id FROM technician_accounts WHERE tenant_id=?", Json::array({tenant})))
      ids.insert(r.at("tech_id").get<std::string>());
    return ids;
  }

  // Returns the session's token, which is also the key the tests look up in the store afterwards.
  static std::string add_session(std::int64_t tenant, const std::string& tech_id) {
    return security::new_session(security::session_stores().tech_sessions, Json::array({tenant, tech_id}), 24,
                                 90);
  }
};

// Technicians are matched by the text form of the payload's id, so the number 7 and the text "7"
// are one technician, and the row with the lower sort_index wins over 7b. The first two rows hold
// no JSON object and use up no number, so technician 7 still gets 00001.
TEST_F(Accounts, TechPayloadFindsByTextFormAndNumbersInMemory) {
  // Rows written directly: the store would number them and refuse two entries with one id.
  const struct {
    const char* item_id;
    int sort;
    const char* payload;
  } rows[] = {
      {"x", 0, "[1,2]"},
      {"y", 0, "not json"},
      {"7", 1, "{\"id\":7,\"name\":\"سالم\"}"},
      {"7b", 2, "{\"id\":\"7\",\"name\":\"مكرر\"}"},
      {"t2", 3, "{\"id\":\"t2\",\"name\":\"خالد\",\"techNumber\":\"00009\"}"},
      {"5", 4, "{\"name\":\"بلا معرف\"}"},
  };
  for (const auto& r : rows)
    db().execute("INSERT INTO techs(tenant_id,item_id,sort_index,payload_json) VALUES(1,?,?,?)",
                 Json::array({r.item_id, r.sort, r.payload}));
  db().commit();

  const Json first = tech_payload(db(), 1, "7");
  EXPECT_EQ(first, Json({{"id", 7}, {"name", "سالم"}, {"techNumber", "00001"}}));
  EXPECT_EQ(tech_payload(db(), 1, 7), first);
  EXPECT_EQ(tech_payload(db(), 1, "t2")["techNumber"], "00009");
  EXPECT_TRUE(tech_payload(db(), 1, "t9").is_null());
  // The last row has no id; it must not become reachable under the text "None".
  EXPECT_TRUE(tech_payload(db(), 1, "None").is_null());
  EXPECT_TRUE(tech_payload(db(), 2, "7").is_null());
  // The table keeps the record without the number.
  EXPECT_EQ(
      db().query_one("SELECT payload_json FROM techs WHERE tenant_id=1 AND item_id='7'")->at("payload_json"),
      "{\"id\":7,\"name\":\"سالم\"}");
}

TEST_F(Accounts, AccountViewMembersInOrder) {
  const Json row = {{"tenant_id", 1},
                    {"tech_id", "t1"},
                    {"access_code", "pbkdf2_sha256$1$a$b"},
                    {"enabled", 1},
                    {"last_login", "2025-06-09T08:00:00"},
                    {"updated_at", "2025-06-01T08:00:00"}};
  const Json view = tech_account_public(row, 12);
  // Compared as text because the order of the members counts too, which comparing single members
  // would miss.
  EXPECT_EQ(json::spaced(view),
            "{\"tenant_id\": 1, \"enabled\": true, \"techId\": \"t1\", \"techNumber\": \"00012\", "
            "\"hasCode\": true, \"accessCode\": \"\", \"lastLogin\": \"2025-06-09T08:00:00\", "
            "\"updatedAt\": \"2025-06-01T08:00:00\"}");
  EXPECT_EQ(tech_account_public(row, "12")["techNumber"], "00012");
  // With no number, or with text that is not a number, techNumber is present but empty.
  EXPECT_EQ(tech_account_public(row)["techNumber"], "");
  EXPECT_EQ(tech_account_public(row, "abc")["techNumber"], "");

  // accessCode is blank with a code stored and without one; hasCode alone carries the difference,
  // so the stored hash stays out of the view.
  Json no_code = row;
  no_code["access_code"] = "";
  no_code["enabled"] = 0;
  const Json v = tech_account_public(no_code, "7");
  EXPECT_FALSE(v["hasCode"]);
  EXPECT_FALSE(v["enabled"]);
  EXPECT_EQ(v["accessCode"], "");
  // A null from the table has to read like the empty text and the 0 above.
  no_code["access_code"] = nullptr;
  no_code["enabled"] = nullptr;
  EXPECT_FALSE(tech_account_public(no_code)["hasCode"]);
  EXPECT_FALSE(tech_account_public(no_code)["enabled"]);

  // Null and an empty object both mean that there is no account, and give null rather than a view
  // of blanks.
  EXPECT_TRUE(tech_account_public(nullptr).is_null());
  EXPECT_TRUE(tech_account_public(Json::object()).is_null());
  // Read from the table itself.
  add_account(1, "t1");
  const Json stored = tech_account_public(*db().query_one("SELECT * FROM technician_accounts"), "1");
  EXPECT_EQ(stored["techId"], "t1");
  // add_account sets no last_login, and the view gives empty text for it.
  EXPECT_EQ(stored["lastLogin"], "");
  EXPECT_TRUE(stored["hasCode"]);
}

TEST_F(Accounts, SyncRemovesAccountsAndMemorySessionsOfTechniciansWhoLeft) {
  for (const char* id : {"7", "t2", "t3", "None"}) add_account(1, id);
  add_account(2, "t3");
  db().commit();
  const std::string kept = add_session(1, "7");
  const std::string gone = add_session(1, "t3");
  const std::string other_tenant = add_session(2, "t3");

  // 7 keeps "7"; an entry without id or with a null id keeps nothing, not even "None".
  const Json data = {{"techs", {{{"id", 7}}, {{"id", "t2"}}, {{"name", "x"}}, {{"id", nullptr}}, "t3"}}};
  // The bare text "t3" in the list is no object and keeps nothing, so t3 loses its account and
  // session in tenant 1, while the same id in tenant 2 is untouched.
  sync_tech_accounts(db(), 1, data);
  EXPECT_EQ(account_ids(1), (std::set<std::string>{"7", "t2"}));
  EXPECT_EQ(account_ids(2), (std::set<std::string>{"t3"}));
  const auto& sessions = security::session_stores().tech_sessions;
  EXPECT_TRUE(sessions.contains(kept));
  EXPECT_FALSE(sessions.contains(gone));
  EXPECT_TRUE(sessions.contains(other_tenant));

  // The deletions belong to the caller's transaction.
  db().rollback();
  EXPECT_EQ(account_ids(1), (std::set<std::string>{"7", "t2", "t3", "None"}));

  // A document with no techs, null techs or an empty list clears the whole tenant. The rollback
  // restores the four accounts for the next round.
  for (const Json& empty : {Json::object(), Json({{"techs", nullptr}}), Json({{"techs", Json::array()}})}) {
    sync_tech_accounts(db(), 1, empty);
    EXPECT_TRUE(account_ids(1).empty());
    db().rollback();
  }
  // This session outlived the first sync and went with an empty one; the rollback restored the
  // account of 7, not its session.
  EXPECT_FALSE(sessions.contains(kept));
}

}  // namespace
}  // namespace tavek::technicians
