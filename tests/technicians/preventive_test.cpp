/*
 * Runs the pass that turns due maintenance plans into work orders, and checks what it returns,
 * stores and audits. A test stores a tenant document, runs the pass through the fixture and
 * compares the orders, document and revision it gets back with what the store then holds. The pass
 * first moves plans on for their finished orders and then makes the missing orders, so one call
 * can store twice. The clock stands still at 2025-06-10T14:05:09, which decides what is due and
 * which ids and times come out.
 */
#include "server/technicians/preventive.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"
#include "tech_world.h"

namespace tavek::technicians {
namespace {

using testing::kNowIso;

// The same moment as kNowIso. New order ids start here when the tenant has no orders yet, and
// count up by one.
constexpr std::int64_t kClockId = 1749564309000;  // the fixed clock in milliseconds

// Leaves out the status, and a plan without one counts as active.
Json plan(const char* id, const char* next) { return {{"id", id}, {"nextDate", next}}; }

// Callers pass the plans in braces, which Json reads as an array. A plan's place in it matters,
// because a plan without an id is named after its position.
Json asset(const Json& id, Json plans) {
  return {{"id", id},
          {"code", "AST-" + store::id_text(id)},
          {"clientId", "c1"},
          {"type", "مكيف"},
          {"maintenancePlans", std::move(plans)}};
}

// Adds the pass itself to TechWorld, and ways to tell whether it wrote: an unchanged revision
// means that nothing was stored, an unchanged audit count that no order was made.
class Preventive : public testing::TechWorld {
 protected:
  // The pass as a read runs it: in a locked section of its own, which commits what it stored.
  PreventiveOrders run(std::int64_t tenant = 1) {
    return store::locked_section([&](store::LockedConnection& c) {
      PreventiveOrders r = ensure_preventive_orders(c, tenant);
      // Has to be read inside the section, which commits once the callback is done; after that no
      // transaction would be open to see.
      left_open_ = c.in_transaction();
      return r;
    });
  }
  // Counts the passes that made orders, not the orders: three made in one call add one row.
  std::int64_t audits(std::int64_t tenant = 1) {
    return count("SELECT COUNT(*) FROM audit WHERE tenant_id=? AND action='preventive_auto_order'",
                 Json::array({tenant}));
  }
  // Read from the store rather than from a pass result, so it can be compared before and after a
  // pass. Each store raises it by one.
  std::int64_t stored_revision(std::int64_t tenant = 1) {
    return store::load_normalized_data(db(), tenant).revision;
  }
  // Keeps the list's order, so comparisons check the sequence too. An order that came from no plan
  // shows up as "-".
  static std::vector<std::string> plan_ids(const Json& orders) {
    std::vector<std::string> ids;
    for (const Json& o : orders) ids.push_back(o.value("preventivePlanId", std::string("-")));
    return ids;
  }

  bool left_open_ = false;  // whether the last pass left its writes open for the section to commit
};

// A tenant without a row gets an empty document at revision 0, and asking must not create the row.
// With a plan due tomorrow, revision and time stay those of the first store.
TEST_F(Preventive, TenantWithoutRowOrNothingDue) {
  PreventiveOrders none = run(99);
  EXPECT_EQ(none.revision, 0);
  EXPECT_EQ(none.updated_at, "");
  EXPECT_TRUE(none.made.empty());
  EXPECT_EQ(none.data["orders"], Json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM tenant_meta"), 0);
  EXPECT_FALSE(left_open_);

  store_doc(1, {{"assets", {asset(1, {plan("P1", "2025-06-11")})}}});
  const std::string stamp = store::load_normalized_data(db(), 1).updated_at;
  const PreventiveOrders r = run();
  EXPECT_TRUE(r.made.empty());
  EXPECT_EQ(r.revision, 1);
  EXPECT_EQ(r.updated_at, stamp);
  EXPECT_EQ(audits(), 0);
  EXPECT_FALSE(left_open_);
}

// A plan is due when its date, cut to the day, is today or earlier and its status is missing or
// exactly "active". The match is case-sensitive, so "Active" is passed over, as are a plan without
// a date and an entry that is no object.
TEST_F(Preventive, WhichPlansAreDue) {
  // A plan with neither id nor status. It stands tenth in the list of asset 1, so it is named
  // PM-1-10; the entry that is no object counts as a position too.
  Json p_status_missing = Json::object();
  p_status_missing["nextDate"] = "2025-06-10";
  store_doc(
      1, {{"assets",
           {asset(1, {plan("today", "2025-06-10"), plan("tomorrow", "2025-06-11"), Json({{"id", "no-date"}}),
                      plan("time-part", "2025-06-10T23:59:59"), plan("year-late", "2024-06-10"),
                      Json({{"id", "Active"}, {"status", "Active"}, {"nextDate", "2025-06-01"}}),
                      Json({{"id", "paused"}, {"status", "paused"}, {"nextDate", "2025-06-01"}}),
                      Json({{"id", "active"}, {"status", "active"}, {"nextDate", "2025-06-01"}}),
                      "not a plan", p_status_missing})}}});
  const PreventiveOrders r = run();
  // The orders follow the plans' places in the list, not their dates: the plan overdue since 2024
  // comes third.
  EXPECT_EQ(plan_ids(r.made),
            (std::vector<std::string>{"today", "time-part", "year-late", "active", "PM-1-10"}));
  // One order for a plan overdue by a year, on its old date.
  EXPECT_EQ(r.made[2]["date"], "2024-06-10T09:00");
  EXPECT_EQ(r.made[1]["preventiveDueDate"], "2025-06-10");
  const Json& plans = r.data["assets"][0]["maintenancePlans"];
  // The id made up for the plan is written into it as well, so the order's preventivePlanId has a
  // plan to match.
  EXPECT_EQ(plans[9]["id"], "PM-1-10");
  EXPECT_EQ(plans[0]["lastGeneratedFor"], "2025-06-10");
  EXPECT_EQ(plans[0]["nextDate"], "2025-06-10");  // only a completion moves it
  EXPECT_FALSE(plans[1].contains("lastGeneratedFor"));
  EXPECT_FALSE(plans[6].contains("lastGeneratedFor"));
}

// Compares serialized text, which pins the member order and number forms too: the text "150"
// becomes 150.0, while paid is a plain 0. The id is 8 because the highest stored one is 7. The
// service is trimmed, but the priority keeps its blanks.
TEST_F(Preventive, ExactMembersOfOrdersAndEvents) {
  store_doc(1, {{"orders", {{{"id", 7}, {"status", "new"}}}},
                {"assets",
                 {{{"id", 17},
                   {"code", "AST-17"},
                   {"clientId", "c1"},
                   {"type", "مكيف"},
                   {"maintenancePlans",
                    {{{"nextDate", "2025-06-01"},
                      {"techId", "t9"},
                      {"estimatedAmount", "150"},
                      {"priority", " high "},
                      {"service", "  فحص دوري  "}}}}}}}});
  const PreventiveOrders r = run();
  ASSERT_EQ(r.made.size(), 1u);
  EXPECT_EQ(
      json::spaced(r.made[0]),
      "{\"id\": 8, \"clientId\": \"c1\", \"techId\": null, \"assetId\": 17, \"service\": \"فحص دوري\", "
      "\"date\": \"2025-06-01T09:00\", \"status\": \"new\", \"amount\": 150.0, \"paid\": 0, "
      "\"payment\": \"unpaid\", \"priority\": \" high \", \"notes\": \"تم إنشاء أمر العمل تلقائيًا من خطة "
      "الصيانة الوقائية.\", \"createdAt\": \"2025-06-10T14:05:09\", \"preventive\": true, "
      "\"preventivePlanId\": \"PM-17-1\", \"preventiveDueDate\": \"2025-06-01\"}");
  EXPECT_EQ(
      json::spaced(r.data["events"][0]),
      "{\"at\": \"2025-06-10T14:05:09\", \"text\": \"تم إنشاء أمر صيانة وقائية تلقائيًا #8 للأصل AST-17\", "
      "\"kind\": \"preventive_auto_order\", \"orderId\": 8, \"status\": \"new\"}");
  // What was returned is what was stored, in one store and one audit row.
  const store::TenantDocument stored = store::load_normalized_data(db(), 1);
  // New orders go in front of the list, so the stored order at index 0 is the one just made.
  EXPECT_EQ(stored.data["orders"][0], r.made[0]);
  EXPECT_EQ(stored.data["orders"], r.data["orders"]);
  // The test's own store gave revision 1. The order, its event and the mark on the plan share a
  // single store, which gives 2.
  EXPECT_EQ(r.revision, 2);
  EXPECT_EQ(stored.revision, 2);
  EXPECT_EQ(r.updated_at, stored.updated_at);
  EXPECT_EQ(db().query_one("SELECT actor,detail FROM audit WHERE action='preventive_auto_order'").value(),
            Json({{"actor", "system"}, {"detail", "تم إنشاء 1 أمر صيانة وقائية تلقائيًا"}}));
  EXPECT_TRUE(left_open_);  // its section commits
}

// Each case changes one thing in the plan or the asset and checks one member of the resulting
// order. Input that can't be used has to fall back to a default or null.
TEST_F(Preventive, GeneratedValues) {
  // One asset per case, so made[i] belongs to case i.
  const struct {
    Json plan;   // merged into {"nextDate": "2025-06-01"}
    Json asset;  // replaces the asset's members
    const char* member;
    // A techId is read as a whole number: " 7 " and 7.9 both give 7, while a number too large for
    // 64 bits gives null, just as text does. An empty type leaves the dash at the end, with the
    // blank after it trimmed.
    Json expected;
  } cases[] = {
      {Json::object(), Json::object(), "amount", 0.0},
      {{{"estimatedAmount", -5}}, Json::object(), "amount", 0.0},
      {{{"estimatedAmount", "150"}}, Json::object(), "amount", 150.0},
      {{{"estimatedAmount", 12.5}}, Json::object(), "amount", 12.5},
      {{{"estimatedAmount", " 99.5 "}}, Json::object(), "amount", 99.5},
      // Unreadable and non-finite amounts give 0 instead of failing every read of the tenant.
      {{{"estimatedAmount", "abc"}}, Json::object(), "amount", 0.0},
      {{{"estimatedAmount", Json::array({1})}}, Json::object(), "amount", 0.0},
      {{{"estimatedAmount", {{"v", 1}}}}, Json::object(), "amount", 0.0},
      {{{"estimatedAmount", "nan"}}, Json::object(), "amount", 0.0},
      {{{"estimatedAmount", "1e999"}}, Json::object(), "amount", 0.0},
      {{{"techId", " 7 "}}, Json::object(), "techId", 7},
      {{{"techId", 7.9}}, Json::object(), "techId", 7},
      {{{"techId", "abc"}}, Json::object(), "techId", nullptr},
      {{{"techId", "   "}}, Json::object(), "techId", nullptr},
      {{{"techId", "99999999999999999999"}}, Json::object(), "techId", nullptr},
      {Json::object(), Json::object(), "techId", nullptr},
      {Json::object(), {{"type", nullptr}}, "service", "صيانة وقائية — None"},
      {Json::object(), {{"type", ""}}, "service", "صيانة وقائية —"},
      {Json::object(), {{"drop", "type"}}, "service", "صيانة وقائية — أصل"},
      {{{"notes", "  افحص الضاغط  "}}, Json::object(), "notes", "افحص الضاغط"},
      {{{"priority", ""}}, Json::object(), "priority", "normal"},
      {Json::object(), {{"drop", "clientId"}}, "clientId", nullptr},
  };
  Json assets = Json::array();
  int i = 0;
  for (const auto& c : cases) {
    Json p = {{"nextDate", "2025-06-01"}};
    for (const auto& [k, v] : c.plan.items()) p[k] = v;
    // Every asset has one plan with the same past date, so each case makes exactly one order.
    Json a = asset(++i, {p});
    for (const auto& [k, v] : c.asset.items()) {
      // "drop" is not a member but an instruction to erase the one it names. Null and missing
      // differ: a null type reads "None", a missing one takes the default word.
      if (k == "drop")
        a.erase(v.get<std::string>());
      else
        a[k] = v;
    }
    assets.push_back(a);
  }
  store_doc(1, {{"techs", {{{"id", 7}, {"name", "سالم"}}}}, {"assets", assets}});
  const PreventiveOrders r = run();
  // Has to stop the test on a mismatch, because the loop below indexes the made orders by case
  // number.
  ASSERT_EQ(r.made.size(), std::size(cases));
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const Json& got = r.made[k][cases[k].member];
    EXPECT_EQ(got, cases[k].expected) << k << " " << json::spaced(cases[k].plan);
    // Json compares numbers by value, so an integer 0 would pass the check above as equal to 0.0.
    // This tells the two apart.
    if (std::string(cases[k].member) == "amount") {
      EXPECT_TRUE(got.is_number_float()) << k;
    }
  }
}

// With no stored orders, the ids are kClockId, then one and two more. A missing code leaves the
// event text ending in a blank, and an asset without an id still gets its order, with a null
// assetId.
TEST_F(Preventive, EventAssetsAndAssetsWithoutId) {
  Json no_code = asset(5, {plan("B", "2025-06-01")});
  no_code.erase("code");
  // Its plan has no id either, unlike plan D below, so the plan's made-up name has to be built
  // from a missing asset id.
  Json no_id = {{"code", "NOID"}, {"maintenancePlans", {Json::object()}}};
  no_id["maintenancePlans"][0]["nextDate"] = "2025-06-01";
  Json null_id = {{"id", nullptr}, {"code", "NULLID"}, {"maintenancePlans", {plan("D", "2025-06-01")}}};
  store_doc(1, {{"assets", {no_code, no_id, null_id}}});
  const PreventiveOrders r = run();
  ASSERT_EQ(r.made.size(), 3u);
  const Json& events = r.data["events"];
  EXPECT_EQ(events[0]["text"], "تم إنشاء أمر صيانة وقائية تلقائيًا #" + std::to_string(kClockId) + " للأصل ");
  EXPECT_EQ(r.made[1]["preventivePlanId"], "PM-None-1");
  EXPECT_TRUE(r.made[1]["assetId"].is_null());
  // Both assets without an id read "None": the event takes the first of them.
  EXPECT_EQ(events[1]["text"],
            "تم إنشاء أمر صيانة وقائية تلقائيًا #" + std::to_string(kClockId + 1) + " للأصل NOID");
  EXPECT_EQ(events[2]["text"],
            "تم إنشاء أمر صيانة وقائية تلقائيًا #" + std::to_string(kClockId + 2) + " للأصل NOID");
}

// A plan is served when some order has its plan id and due date, whatever that order's asset or
// status. The mark on the plan doesn't decide: once the order is removed, plan A gets a new one
// although lastGeneratedFor still names the date.
TEST_F(Preventive, ServedPlansGetNoSecondOrder) {
  store_doc(1, {{"assets",
                 {asset(1, {plan("A", "2025-06-01"), plan("B", "2025-06-05")}),
                  asset(2, {plan("A", "2025-06-01")})}}});
  PreventiveOrders first = run();
  // One plan id on two assets: the second finds the first's new order.
  EXPECT_EQ(plan_ids(first.made), (std::vector<std::string>{"A", "B"}));
  // Marked as generated although the order that serves it belongs to asset 1.
  EXPECT_EQ(first.data["assets"][1]["maintenancePlans"][0]["lastGeneratedFor"], "2025-06-01");

  const PreventiveOrders second = run();
  EXPECT_TRUE(second.made.empty());
  // A pass that finds its plans served and marked stores nothing, so repeated reads don't raise
  // the revision.
  EXPECT_EQ(second.revision, first.revision);
  EXPECT_EQ(audits(), 1);
  EXPECT_FALSE(left_open_);

  // A cancelled order keeps its plan served; a removed order is made again for the same date.
  Json data = second.data;
  for (Json& o : data["orders"]) o["status"] = "cancelled";
  store::persist_normalized_data(db(), 1, data);
  db().commit();
  EXPECT_TRUE(run().made.empty());
  // The newest order comes first, so index 0 holds plan B's order and index 1 plan A's.
  data["orders"].erase(1);  // the order of plan A
  store::persist_normalized_data(db(), 1, data);
  db().commit();
  const PreventiveOrders again = run();
  // One order, not two: the plan A of asset 2 is again served by the one made for asset 1.
  EXPECT_EQ(plan_ids(again.made), (std::vector<std::string>{"A"}));
  // Plan B's order is left with the highest id, and the new order takes the next.
  EXPECT_EQ(again.made[0]["id"], first.made[1]["id"].get<std::int64_t>() + 1);
}

// Ids count on from 40, the highest numeric one; "old" plays no part. Each new order goes to the
// very front, so the orders read C, B, A, while the new events keep the order of making, 41 to 43,
// ahead of the older event.
TEST_F(Preventive, ThreeOrdersInOneCall) {
  store_doc(1, {{"orders", {{{"id", 40}}, {{"id", "old"}}}},
                {"events", {{{"at", "2025-06-01T08:00:00"}, {"text", "قديم"}}}},
                {"assets",
                 {asset(1, {plan("A", "2025-06-01"), plan("B", "2025-06-02")}),
                  asset(2, {plan("C", "2025-06-03")})}}});
  const PreventiveOrders r = run();
  ASSERT_EQ(r.made.size(), 3u);
  EXPECT_EQ(r.made[0]["id"], 41);
  EXPECT_EQ(r.made[1]["id"], 42);
  EXPECT_EQ(r.made[2]["id"], 43);
  EXPECT_EQ(plan_ids(r.data["orders"]), (std::vector<std::string>{"C", "B", "A", "-", "-"}));
  const Json& events = r.data["events"];
  ASSERT_EQ(events.size(), 4u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(events[k]["orderId"], 41 + k);
    EXPECT_EQ(events[k]["at"], kNowIso);
  }
  EXPECT_EQ(events[3]["text"], "قديم");
  EXPECT_EQ(r.revision, 2);
  EXPECT_EQ(db().query_one("SELECT detail FROM audit WHERE action='preventive_auto_order'")->at("detail"),
            "تم إنشاء 3 أمر صيانة وقائية تلقائيًا");
}

// With no interval in the plan, a done order moves it one month on from the due date, not from the
// completion: due 2025-06-05 and completed a day later gives 2025-07-05.
TEST_F(Preventive, CompletionIsStoredWithOrWithoutNewOrders) {
  // A done order advances its plan: stored once, no audit row.
  Json done = {{"id", 5},
               {"assetId", 1},
               {"status", "done"},
               {"preventivePlanId", "A"},
               {"preventiveDueDate", "2025-06-05"},
               {"completedAt", "2025-06-06T09:00:00"}};
  store_doc(1, {{"orders", {done}}, {"assets", {asset(1, {plan("A", "2025-06-05")})}}});
  PreventiveOrders r = run();
  EXPECT_TRUE(r.made.empty());
  EXPECT_EQ(r.revision, 2);
  EXPECT_EQ(audits(), 0);
  EXPECT_EQ(store::load_normalized_data(db(), 1).data["assets"][0]["maintenancePlans"][0]["nextDate"],
            "2025-07-05");

  // Moved to a date already due, the plan gets its next order in the same call: two stores.
  done["preventiveDueDate"] = "2025-04-20";
  // The local order has no preventiveAdvancedAt, so it counts as not yet handled. One month after
  // 2025-04-20 is 2025-05-20, which is before today and therefore due at once.
  store_doc(1, {{"orders", {done}}, {"assets", {asset(1, {plan("A", "2025-04-20")})}}});
  r = run();
  EXPECT_EQ(r.revision, 5);  // stored at 3, then once for the completion and once for the order
  ASSERT_EQ(r.made.size(), 1u);
  EXPECT_EQ(r.made[0]["preventiveDueDate"], "2025-05-20");
  EXPECT_EQ(audits(), 1);
}

// The check answers no exactly when the pass stores nothing.
TEST_F(Preventive, WorkIsDueExactlyWhenThePassStoresSomething) {
  // Lacks preventiveAdvancedAt, the mark that the order's plan has been moved on already; the copy
  // below has it.
  const Json done = {{"id", 5},
                     {"assetId", 1},
                     {"status", "done"},
                     {"preventivePlanId", "A"},
                     {"preventiveDueDate", "2025-06-05"}};
  Json advanced = done;
  advanced["preventiveAdvancedAt"] = "2025-06-06T09:00:00";
  Json served = {
      {"id", 6}, {"status", "cancelled"}, {"preventivePlanId", "A"}, {"preventiveDueDate", "2025-06-01"}};
  Json paused = plan("A", "2025-06-01");
  paused["status"] = "paused";
  const std::pair<const char*, Json> cases[] = {
      {"nothing stored", Json::object()},
      {"plans not due yet", {{"assets", {asset(1, {plan("A", "2025-06-11")})}}}},
      {"a due plan", {{"assets", {asset(1, {plan("A", "2025-06-10")})}}}},
      {"a due plan already served",
       {{"orders", {served}}, {"assets", {asset(1, {plan("A", "2025-06-01")})}}}},
      {"a due plan paused", {{"assets", {asset(1, {paused})}}}},
      {"a done order to advance", {{"orders", {done}}, {"assets", {asset(1, {plan("A", "2025-06-11")})}}}},
      {"a done order advanced already",
       {{"orders", {advanced}}, {"assets", {asset(1, {plan("A", "2025-06-11")})}}}},
  };
  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    store_doc(1, doc);
    db().commit();
    const std::int64_t before = stored_revision();
    // Asked before the pass, which uses up the work; afterwards the answer would describe the
    // state it left.
    const bool due = preventive_work_due(db(), 1);
    run();
    // Checks both directions: a yes with nothing stored fails just as a no with something stored
    // does.
    EXPECT_EQ(due, stored_revision() != before);
  }
}

// With no order made, all 130 events stay. Once one is made, its event goes in front and the list
// is cut to 120, so the old events 0 to 118 remain and the last eleven are dropped.
TEST_F(Preventive, EventsAreCutOnlyWhenOrdersAreMade) {
  Json events = Json::array();
  for (int k = 0; k < 130; ++k)
    events.push_back({{"at", "2025-01-01T00:00:00"}, {"text", std::to_string(k)}});
  store_doc(1, {{"events", events}, {"assets", {asset(1, {plan("A", "2025-06-11")})}}});
  EXPECT_EQ(run().data["events"].size(), 130u);

  Json data = store::load_normalized_data(db(), 1).data;
  data["assets"][0]["maintenancePlans"][0]["nextDate"] = "2025-06-10";
  store::persist_normalized_data(db(), 1, data);
  db().commit();
  const PreventiveOrders r = run();
  ASSERT_EQ(r.data["events"].size(), 120u);
  EXPECT_EQ(r.data["events"][0]["kind"], "preventive_auto_order");
  EXPECT_EQ(r.data["events"][1]["text"], "0");
  EXPECT_EQ(r.data["events"][119]["text"], "118");
  EXPECT_EQ(store::load_normalized_data(db(), 1).data["events"].size(), 120u);
}

// The document names only t1, so t2's account goes and t1 keeps its own. The due plan gives the
// pass something to store.
TEST_F(Preventive, StoreRemovesAccountsOfTechniciansWhoLeft) {
  for (const char* id : {"t1", "t2"})
    db().execute(
        "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,enabled,updated_at) "
        "VALUES(1,?,'x',1,'')",
        Json::array({id}));
  store_doc(1, {{"techs", {{{"id", "t1"}}}}, {"assets", {asset(1, {plan("A", "2025-06-01")})}}});
  run();
  EXPECT_EQ(count("SELECT COUNT(*) FROM technician_accounts WHERE tenant_id=1"), 1);
  EXPECT_EQ(db().query_one("SELECT tech_id FROM technician_accounts")->at("tech_id"), "t1");
}

// Plan A moves on to 2025-06-01 and is then due along with B, yet neither gets an order, since one
// in front would leave two orders with the key 2.
TEST_F(Preventive, OrdersThatWouldShareAKeyAreNotMade) {
  // The order without an id is stored under its position 1; one order in front would move it to
  // position 2, the key of the order whose id is 2.
  Json done = {{"id", 2},
               {"assetId", 1},
               {"status", "done"},
               {"preventivePlanId", "A"},
               {"preventiveDueDate", "2025-05-01"}};
  store_doc(1, {{"orders", {{{"status", "new"}}, done}},
                {"assets", {asset(1, {plan("A", "2025-05-01"), plan("B", "2025-06-01")})}}});
  const PreventiveOrders r = run();
  EXPECT_TRUE(r.made.empty());
  EXPECT_EQ(r.data["orders"].size(), 2u);
  // A plan whose order wasn't made must not be marked, or it would name a date for which no order
  // exists.
  EXPECT_FALSE(r.data["assets"][0]["maintenancePlans"][1].contains("lastGeneratedFor"));
  // The completion is still stored, and the tenant can still be read and served.
  EXPECT_EQ(r.revision, 2);
  EXPECT_EQ(audits(), 0);
  EXPECT_EQ(store::load_normalized_data(db(), 1).data["assets"][0]["maintenancePlans"][0]["nextDate"],
            "2025-06-01");
  EXPECT_NO_THROW(run());
}

// The orders and plans are read a run of the list at a time: an order in one run serves a plan in
// another, and a plan id given twice is served in a later run by the order made in an earlier one.
TEST_F(Preventive, ListsLongerThanOneRun) {
  Json assets = Json::array();
  Json orders = Json::array();
  for (int k = 1; k <= 100; ++k) orders.push_back({{"id", k}, {"status", "new"}});
  std::vector<std::string> expected;
  for (int i = 0; i < 150; ++i) {
    // Asset 140 repeats the plan id of asset 1. As 1 is no multiple of 3, P1 has no stored order,
    // and the one made for asset 1 has to serve both.
    const std::string id = i == 140 ? "P1" : "P" + std::to_string(i);
    assets.push_back(asset(i, {plan(id.c_str(), "2025-06-01")}));
    if (i % 3 == 0)
      orders.push_back({{"id", 1000 + i}, {"preventivePlanId", id}, {"preventiveDueDate", "2025-06-01"}});
    else if (i != 140)
      expected.push_back(id);
  }
  store_doc(1, {{"orders", orders}, {"assets", assets}});
  db().commit();
  EXPECT_TRUE(preventive_work_due(db(), 1));
  const PreventiveOrders r = run();
  EXPECT_EQ(plan_ids(r.made), expected);
  // The highest stored id is 1000 + 147, so new ids start at 1148. Of the 150 plans 50 are served
  // and one is a repeat, which leaves 99 new orders and a last id of 1246.
  EXPECT_EQ(r.made.front()["id"], 1148);
  EXPECT_EQ(r.made.back()["id"], 1147 + static_cast<int>(expected.size()));
  // Plans served by an order stored beforehand are marked as well, not just those that got a new
  // one.
  for (const Json& a : r.data["assets"])
    EXPECT_EQ(a["maintenancePlans"][0]["lastGeneratedFor"], "2025-06-01");
  EXPECT_FALSE(preventive_work_due(db(), 1));

  // A done order in the last run is found as well.
  Json done = {{"id", 999}, {"assetId", 0}, {"status", "done"}, {"preventivePlanId", "P0"}};
  Json data = store::load_normalized_data(db(), 1).data;
  // Goes to the end, behind 249 others. The check said no just before, so this order alone can
  // turn the answer to yes.
  data["orders"].push_back(done);
  store::persist_normalized_data(db(), 1, data);
  db().commit();
  EXPECT_TRUE(preventive_work_due(db(), 1));
}

// The next id would overflow 64 bits, so the pass makes no order and stores nothing: the revision
// stays at 1.
TEST_F(Preventive, NoIdLeftPastTheMaximum) {
  store_doc(1, {{"orders", {{{"id", std::numeric_limits<std::int64_t>::max()}}}},
                {"assets", {asset(1, {plan("A", "2025-06-01")})}}});
  const PreventiveOrders r = run();
  EXPECT_TRUE(r.made.empty());
  EXPECT_EQ(r.revision, 1);
}

}  // namespace
}  // namespace tavek::technicians
