// The technicians' GET routes and the institution's change of one technician account, on requests
// built in memory over a temporary program folder.
#include "server/http/routes/technicians.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <vector>

#include "server/config.h"
#include "server/network/network_settings.h"
#include "server/store/audit.h"
#include "server/store/open_connection.h"
#include "server/technicians/alerts.h"
#include "server/technicians/branding.h"
#include "server/technicians/order_view.h"
#include "tests/http/tech_reads_world.h"

namespace tavek::http {
namespace {

using testing::kLanHost;
using testing::kRemotePeer;

constexpr const char* kUnavailable = "{\"error\": \"حساب الفني غير متاح\"}";
constexpr const char* kNetworkOff = "{\"error\": \"تم إيقاف دخول الفني من الشبكة لهذه المؤسسة\"}";

class TechReads : public testing::TechReadsWorld {};

// The refusals show the order of the gate: session first, then the network switch, then the due
// orders, then the account. A refused account therefore still leaves the order made just before.
TEST_F(TechReads, GateRefusesInItsOrderAndKeepsTheDueOrdersItMade) {
  network::set_mobile_access(2, true);  // only the other tenant may be reached from the network
  // makes_due_orders marks the two routes that turn due plans into orders; the access and detail
  // routes do not.
  struct Route {
    const char* path;
    const char* no_session;
    bool makes_due_orders;
  } routes[] = {
      {"/api/tech/session", "انتهت جلسة الفني", true},
      {"/api/tech/orders", "الرجاء تسجيل دخول الفني", true},
      {"/api/tech/orders/O1/access", "الرجاء تسجيل دخول الفني", false},
      {"/api/tech/orders/O1", "الرجاء تسجيل دخول الفني", false},
  };
  // Each change has either a document edit or an SQL statement, and the other is null. The status
  // cases show that the text must be exactly "active": a missing status and "Active" are both
  // refused.
  struct Change {
    const char* name;
    std::function<void(Json&)> edit_doc;
    const char* statement;
  } changes[] = {
      {"account disabled", nullptr, "UPDATE technician_accounts SET enabled=0 WHERE tech_id='t1'"},
      {"account row gone", nullptr, "DELETE FROM technician_accounts WHERE tech_id='t1'"},
      {"technician removed", [](Json& d) { d["techs"].erase(0); }, nullptr},
      {"status inactive", [](Json& d) { d["techs"][0]["status"] = "inactive"; }, nullptr},
      {"status missing", [](Json& d) { d["techs"][0].erase("status"); }, nullptr},
      {"status Active", [](Json& d) { d["techs"][0]["status"] = "Active"; }, nullptr},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.path);
    const std::int64_t made = route.makes_due_orders ? 1 : 0;
    // A new world for each route, so its order count starts at 1.
    fresh_world();
    Reply none = get(route.path);
    EXPECT_EQ(none.status(), 401);
    EXPECT_EQ(body(none), (Json{{"error", route.no_session}}));

    const std::string token = tech_token(1, "t1");
    Reply remote = get(route.path, token, kRemotePeer, kLanHost);
    EXPECT_EQ(remote.status(), 403);
    EXPECT_EQ(remote.body(), kNetworkOff);
    EXPECT_EQ(order_count(1), 1);  // refused before the lock: the due plan made no order

    // The count goes to 2 on the session and order list routes and stays at 1 on the other two.
    EXPECT_EQ(get(route.path, token).status(), 200);
    EXPECT_EQ(order_count(1), 1 + made);

    for (const Change& change : changes) {
      SCOPED_TRACE(change.name);
      // Each change spoils the account or the document, so each needs a world of its own.
      fresh_world();
      // Taken before the change: the session is good, and the refusal comes from the account as it
      // now stands.
      const std::string held = tech_token(1, "t1");
      if (change.statement) sql(change.statement);
      if (change.edit_doc) {
        Json doc = base_doc();
        change.edit_doc(doc);
        store_doc(1, doc);
      }
      Reply r = get(route.path, held);
      EXPECT_EQ(r.status(), 401);
      EXPECT_EQ(r.body(), kUnavailable);
      // With made = 1 the request answers 401 and yet the count is 2, so the due order was
      // committed before the refusal.
      EXPECT_EQ(order_count(1), 1 + made);
    }
  }
}

TEST_F(TechReads, AccountListShowsEveryAccountWithoutItsCode) {
  Json doc = base_doc();
  // The ids mix a number and texts. "free" has no account and must not be listed; the account
  // "gone" added below has no technician and must be.
  doc["techs"] =
      json::parse(R"([{"id": 10, "name": "a"}, {"id": "9", "name": "b"}, {"id": "free", "name": "c"}])");
  store_doc(1, doc);
  // Disabled and without a code, the opposite of the other two accounts.
  add_account(1, "9", 0, "");
  add_account(1, "10");
  add_account(1, "gone");
  // Read back after saving, because the document above names no techNumber; the saved one has it.
  const Json techs = stored_list(1, "techs");
  const std::string token = client_session(1);

  Reply r = get("/api/client/tech-accounts", token);
  ASSERT_EQ(r.status(), 200);
  const Json reply = body(r);
  EXPECT_EQ(keys(reply), std::vector<std::string>{"accounts"});
  const Json& list = reply["accounts"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(keys(list[0]), (std::vector<std::string>{"tenant_id", "enabled", "techId", "techNumber",
                                                     "hasCode", "accessCode", "lastLogin", "updatedAt"}));
  // "10" stands before "9" although it was added later, which fits the order of text, not of
  // numbers. An account without a technician has an empty number.
  struct Expected {
    const char* tech_id;
    bool enabled;
    bool has_code;
    std::string number;
  } expected[] = {{"10", true, true, techs[0]["techNumber"]},
                  {"9", false, false, techs[1]["techNumber"]},
                  {"gone", true, true, ""}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].tech_id);
    EXPECT_EQ(list[i]["techId"], expected[i].tech_id);
    EXPECT_EQ(list[i]["enabled"], expected[i].enabled);
    EXPECT_EQ(list[i]["hasCode"], expected[i].has_code);
    EXPECT_EQ(list[i]["techNumber"], expected[i].number);
    // The code is never sent, not even for an account that has one; hasCode tells whether it
    // exists.
    EXPECT_EQ(list[i]["accessCode"], "");
    EXPECT_EQ(list[i]["tenant_id"], 1);
    EXPECT_EQ(list[i]["updatedAt"], "2026-01-01T09:00:00");
  }
  // Makes sure the numbers compared above were real ones and not two empty texts.
  EXPECT_EQ(expected[0].number.size(), 5u);

  // Another institution sees none of these accounts.
  EXPECT_EQ(get("/api/client/tech-accounts", client_session(2)).body(), "{\"accounts\": []}");
  Reply refused = get("/api/client/tech-accounts");
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.body(), "{\"error\": \"الرجاء تسجيل الدخول\"}");
}

TEST_F(TechReads, SessionAndOrderListReplies) {
  fresh_world();
  const std::string token = tech_token(1, "t1");
  Reply r = get("/api/tech/session", token);
  ASSERT_EQ(r.status(), 200);
  const Json s = body(r);
  EXPECT_EQ(keys(s), (std::vector<std::string>{"tenant", "technician", "account", "branding", "orders",
                                               "writable", "alertChannel"}));
  store::Connection c = store::conn();
  // The reply must carry the public form of the tenant row, not the row itself.
  EXPECT_EQ(s["tenant"], store::tenant_public(c.query_one("SELECT * FROM tenants WHERE id=1")));
  EXPECT_EQ(s["technician"]["id"], "t1");
  EXPECT_EQ(s["technician"]["techNumber"].get<std::string>().size(), 5u);
  EXPECT_EQ(s["account"]["techId"], "t1");
  EXPECT_EQ(s["account"]["techNumber"], s["technician"]["techNumber"]);
  EXPECT_EQ(s["account"]["enabled"], true);
  EXPECT_EQ(s["account"]["accessCode"], "");
  EXPECT_EQ(s["branding"], technicians::company_branding(c, 1));
  ASSERT_EQ(s["orders"].size(), 1u);  // O1; the order the due plan made has no technician
  EXPECT_EQ(order_count(1), 2);
  // Photos and signature are left out of the list views; the detail route sends them.
  for (const Json& view : s["orders"]) {
    EXPECT_FALSE(view.contains("photosAfter"));
    EXPECT_FALSE(view.contains("customerSignature"));
  }
  EXPECT_EQ(s["writable"], true);
  const std::string channel = s["alertChannel"];
  EXPECT_EQ(channel.size(), 43u);
  // The channel stays the same for one session, whether asked for again here or through the alert
  // poll.
  EXPECT_EQ(body(get("/api/tech/session", token))["alertChannel"], channel);
  EXPECT_EQ(body(get("/api/tech/alerts?since=-1", token))["channel"], channel);

  // The second request finds the due order already made, so its list equals the one in the session
  // reply.
  const Json list = body(get("/api/tech/orders", token));
  EXPECT_EQ(keys(list), (std::vector<std::string>{"tenant", "technician", "orders", "writable"}));
  EXPECT_EQ(list["tenant"], s["tenant"]);
  EXPECT_EQ(list["technician"], s["technician"]);
  EXPECT_EQ(list["orders"], s["orders"]);
  EXPECT_EQ(list["writable"], true);
}

TEST_F(TechReads, AlertPollAnswersTheNewestAlertOrWaitsForOne) {
  fresh_world();
  // Lets the network request near the end of the test reach the route, where tenant 1's own switch
  // refuses it.
  network::set_mobile_access(2, true);
  const std::string a = tech_token(1, "t1");
  const std::string b = tech_token(1, "t2");
  technicians::publish_technician_alert(1, "t1", "O1");
  technicians::publish_technician_alert(1, "t1", "O2", "cancelled");

  // Without since, the poll answers at once with the newest alert: O2, not O1.
  Json first = body(get("/api/tech/alerts", a));
  EXPECT_EQ(keys(first), (std::vector<std::string>{"seq", "event", "channel"}));
  EXPECT_EQ(first["seq"], 2);
  EXPECT_EQ(first["event"]["orderId"], "O2");
  EXPECT_EQ(first["event"]["kind"], "cancelled");

  // since=2 is already the newest number, so the poll waits its 0.2 seconds and answers without an
  // event, keeping seq at 2.
  Json timed_out = body(get("/api/tech/alerts?since=2&wait=0.2", a));
  EXPECT_EQ(timed_out["seq"], 2);
  EXPECT_TRUE(timed_out["event"].is_null());
  // Technician t2 has had no alert, so seq is 0 although t1 is at 2.
  Json none = body(get("/api/tech/alerts?since=-1&wait=25", b));
  EXPECT_EQ(none["seq"], 0);
  EXPECT_TRUE(none["event"].is_null());

  // A technician no longer active still has their poll answered; only the network switch stops it.
  Json doc = base_doc();
  doc["techs"][0]["status"] = "inactive";
  store_doc(1, doc);
  // std::launch::async is needed: a deferred call would not start until get(), and the loop below
  // would wait in vain.
  auto waiting = std::async(std::launch::async, [&] { return get("/api/tech/alerts?since=2&wait=25", a); });
  const auto start = std::chrono::steady_clock::now();
  // The alerts must be published while the poll is held, so wait until it is, for at most 10
  // seconds.
  while (testing::polls_waiting() < 1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::yield();
  ASSERT_EQ(testing::polls_waiting(), 1u);
  // An alert for t2 leaves the poll of t1 waiting.
  technicians::publish_technician_alert(1, "t2", "O7");
  EXPECT_EQ(testing::polls_waiting(), 1u);
  technicians::publish_technician_alert(1, "t1", "O9");
  Reply woken = waiting.get();
  EXPECT_EQ(woken.status(), 200);
  // O9 is the third alert of t1; the one for t2 in between is not counted.
  EXPECT_EQ(body(woken)["seq"], 3);
  EXPECT_EQ(body(woken)["event"]["orderId"], "O9");

  Reply remote = get("/api/tech/alerts?since=-1", a, kRemotePeer, kLanHost);
  EXPECT_EQ(remote.status(), 403);
  EXPECT_EQ(remote.body(), kNetworkOff);
  network::set_mobile_access(1, true);
  EXPECT_EQ(body(get("/api/tech/alerts?since=-1", a, kRemotePeer, kLanHost))["seq"], 3);
  Reply refused = get("/api/tech/alerts");
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.body(), "{\"error\": \"انتهت جلسة الفني\"}");
}

TEST_F(TechReads, AccessRouteFindsTheOrderInTheWholeDocument) {
  fresh_world();
  Json doc = base_doc();
  // Order 12 has a number as its id and E a number as its technician, to show that both are
  // matched by their text: 12 by the path "12", 7 by the session of "7".
  doc["orders"] = json::parse(R"([
      {"id": 12, "techId": "t1", "status": "progress", "createdAt": "c12", "updatedAt": "u12"},
      {"id": "C", "techId": "t2", "status": "cancelled", "cancelledReason": "r", "updatedAt": "uc"},
      {"id": "E", "techId": 7, "lastAssignmentChangeAt": "l"}])");
  store_doc(1, doc);
  // Rows the document save would never write: an item that is not an object, two orders with one id.
  sql("INSERT INTO orders(tenant_id,item_id,sort_index,payload_json) VALUES(1,'x',-1,'5'),"
      "(1,'k1',10,'{\"id\":\"K\",\"techId\":\"t1\",\"status\":\"first\"}'),"
      "(1,'k2',11,'{\"id\":\"K\",\"techId\":\"t1\",\"status\":\"second\"}')");
  const std::string t1 = tech_token(1, "t1");
  const std::string seven = tech_token(1, "7");
  // Sorted by sort_index, the list is the bare 5, then 12, C, E and the two K orders. This is why
  // stored_index is 1 for order 12.
  const Json stored = stored_list(1, "orders");

  // An order of somebody else still answers 200, as withdrawn, while an unknown one answers 404.
  // "012" does not match 12, and "x" is the row's item_id, not the id of an order.
  const struct {
    const char* path;
    const std::string& token;
    int status;
    const char* state;
    std::size_t stored_index;  // of the order answered
  } cases[] = {
      {"/api/tech/orders/12/access", t1, 200, "active", 1},
      {"/api/tech/orders/C/access", t1, 200, "cancelled", 2},
      {"/api/tech/orders/E/access", seven, 200, "active", 3},
      {"/api/tech/orders/E/access", t1, 200, "withdrawn", 3},
      {"/api/tech/orders/K/access", t1, 200, "active", 4},
      {"/api/tech/orders/012/access", t1, 404, "withdrawn", 0},
      {"/api/tech/orders/x/access", t1, 404, "withdrawn", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = get(c.path, c.token);
    EXPECT_EQ(r.status(), c.status);
    const Json a = body(r);
    EXPECT_EQ(a["accessState"], c.state);
    if (c.status == 200) {
      // The version must be the one computed from the stored order itself; for K, index 4 is the
      // first of the two.
      EXPECT_EQ(a["technicianAccessVersion"], technicians::tech_order_access_version(stored[c.stored_index]));
    } else {
      EXPECT_EQ(a["refreshRequired"], true);
    }
  }
  // Of two orders with the same id, the first in sort order is answered.
  EXPECT_EQ(body(get("/api/tech/orders/K/access", t1))["status"], "first");
  EXPECT_EQ(order_count(1), 6);  // the due plan made nothing
}

TEST_F(TechReads, DetailRouteAnswersOneOfTheTechniciansViewsWithItsMedia) {
  fresh_world();
  Json doc = base_doc();
  // Orders named after pieces of the path show which piece the route takes as the id.
  for (const char* id : {"O2", "access", "orders"})
    doc["orders"].push_back(Json{{"id", id}, {"techId", "t1"}});
  // This order was once given to t1 and then moved to t2. Its history keeps it visible to t1, as
  // withdrawn.
  doc["orders"].push_back(json::parse(R"({"id": "T", "techId": "t2", "assignmentHistory":
      [{"action": "reassign", "fromTechId": "t1", "toTechId": "t2", "at": "2025-05-01T10:00:00"}]})"));
  // Assigned to t2 from the start, so t1 must not see it.
  doc["orders"].push_back(Json{{"id", "N"}, {"techId", "t2"}});
  store_doc(1, doc);
  const std::string token = tech_token(1, "t1");
  const Json o1 = stored_list(1, "orders")[0];

  Reply r = get("/api/tech/orders/O1", token);
  ASSERT_EQ(r.status(), 200);
  const Json d = body(r);
  EXPECT_EQ(keys(d), (std::vector<std::string>{"order", "writable", "technicianAccessVersion"}));
  EXPECT_EQ(d["order"]["id"], "O1");
  EXPECT_EQ(d["order"]["photosAfter"], o1["photosAfter"]);
  EXPECT_EQ(d["order"]["customerSignature"], o1["customerSignature"]);
  EXPECT_EQ(d["writable"], true);
  // The same computation as in the access route, so a version from either can be used for the same
  // order.
  EXPECT_EQ(d["technicianAccessVersion"], technicians::tech_order_access_version(o1));

  // The id is the last piece that is not empty: "O1/" gives O1, "a/O2" gives O2 and "orders/"
  // gives "orders". A trailing slash, or no id before "access", keeps the path from being the
  // access route, so "access" itself is looked up.
  const struct {
    const char* path;
    const char* id;
  } cases[] = {
      {"/api/tech/orders/O1/", "O1"},         {"/api/tech/orders/12/access/", "access"},
      {"/api/tech/orders//access", "access"}, {"/api/tech/orders/", "orders"},
      {"/api/tech/orders/a/O2", "O2"},        {"/api/tech/orders/T", "T"},
  };
  for (const auto& c : cases) {
    Reply hit = get(c.path, token);
    EXPECT_EQ(hit.status(), 200) << c.path;
    EXPECT_EQ(body(hit)["order"]["id"], c.id) << c.path;
  }
  EXPECT_EQ(body(get("/api/tech/orders/T", token))["order"]["technicianAccessState"], "withdrawn");

  // N exists and "nothing" does not, yet both get the same answer.
  for (const char* path : {"/api/tech/orders/N", "/api/tech/orders/nothing"}) {
    Reply miss = get(path, token);
    EXPECT_EQ(miss.status(), 404) << path;
    EXPECT_EQ(miss.body(), "{\"error\": \"أمر العمل غير موجود أو غير مسند لهذا الفني\"}");
  }
}

TEST_F(TechReads, AHugeIdBeforeAccessIsJustAnotherPath) {
  // 17 + 60000 + 7 = 60024 characters of path.
  const std::string path = "/api/tech/orders/" + std::string(60000, 'x') + "/access";
  Reply r = get(path);
  // The missing session is answered before the id is looked up.
  EXPECT_EQ(r.status(), 401);
  EXPECT_EQ(r.body(), "{\"error\": \"الرجاء تسجيل دخول الفني\"}");
  // The handler still serves requests after the long path.
  EXPECT_EQ(get("/api/health").status(), 200);
}

class TechAccounts : public testing::TechReadsWorld {};

TEST_F(TechAccounts, ChangeNamesTheTechnicianByTheLastPiece) {
  server::ServerConfig cheap = server::config();
  // Fewer hashing rounds keep the test quick. The rest of the configuration is copied from the
  // current one.
  cheap.PBKDF2_ITERATIONS = 1000;
  server::install_config(std::move(cheap));
  fresh_world();
  // Without an account for t1, the successful change at the end has to create the row that is
  // counted below.
  sql("DELETE FROM technician_accounts WHERE tenant_id=1 AND tech_id='t1'");
  const std::string client = client_session(1);
  const std::string owner = owner_session();
  const std::string login = R"({"error": "الرجاء تسجيل الدخول"})";
  const std::string password = R"({"enabled": true, "accessCode": "abcd1234"})";
  struct Case {
    const char* label;
    const char* path;
    std::string body;
    std::string token;
    int status;
    std::string error;  // "" for a success
  };
  // An owner's session counts as no session here and gets the same 401. The last path has an extra
  // piece, "x", and still changes t1.
  const std::vector<Case> cases = {
      {"no institution session", "/api/client/tech-accounts/t1", password, "", 401, login},
      {"owner is no institution", "/api/client/tech-accounts/t1", password, owner, 401, login},
      {"unknown technician", "/api/client/tech-accounts/t9", R"({"accessCode": "x"})", client, 404,
       R"({"error": "الفني غير موجود"})"},
      {"technician body not an object", "/api/client/tech-accounts/t1", "[1]", client, 400,
       R"({"error": "صيغة JSON غير صحيحة"})"},
      {"technician by the last piece", "/api/client/tech-accounts/x/t1", password, client, 200, ""},
  };
  for (const Case& c : cases) {
    const Reply r = put(c.path, c.body, c.token);
    EXPECT_EQ(r.status(), c.status) << c.label << " " << r.body();
    if (!c.error.empty()) {
      EXPECT_EQ(r.body(), c.error) << c.label;
    }
  }
  // One row for t1: the account deleted at the start now exists again.
  EXPECT_EQ(store::conn()
                .query_one("SELECT COUNT(*) AS n FROM technician_accounts WHERE tenant_id=1 AND tech_id='t1'")
                ->at("n"),
            1);
}

}  // namespace
}  // namespace tavek::http
