/*
 * Checks the arithmetic of preventive maintenance plans and what finishing an order does to its
 * plan. The first tests cover the parts: the next date, the id of a plan without one and the next
 * free order id. The rest build on completion_doc, change a few members, run
 * apply_preventive_completion on the document in place and look at the plan and the order's stamp.
 * Its result tells whether anything advanced, and the stamp keeps a second run from advancing the
 * same order again.
 */
#include "server/technicians/plans.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "tech_world.h"

namespace tavek::technicians {
namespace {

using testing::kNow;
using testing::kNowIso;
using testing::kToday;

// The clock is fixed, so dates counted from today and stamps of the current time have known
// values; today is 2025-06-10 in these tests.
class Plans : public testing::FixedTime {};

// Month steps keep the day and shorten it to the end of the target month: 2024-01-31 gives
// 2024-02-29, and 2024-08-31 plus six months gives 2025-02-28.
TEST_F(Plans, NextDates) {
  // Custom counts are cut to whole days and held between 1 and 730; 1000 becomes 730, which leads
  // from 2024-01-01 to 2025-12-31. A missing count, the number 0 and text that is not a whole
  // number give 30 days. The text "0" does parse, so it is raised to 1 instead.
  const struct {
    Json plan;
    Json base;
    const char* expected;
  } cases[] = {
      {{{"frequency", "weekly"}}, "2024-02-26", "2024-03-04"},
      {{{"frequency", "monthly"}}, "2024-01-31", "2024-02-29"},
      {{{"frequency", "monthly"}}, "2023-01-31", "2023-02-28"},
      {{{"frequency", "semiannual"}}, "2024-08-31", "2025-02-28"},
      {{{"frequency", "annual"}}, "2024-02-29", "2025-02-28"},
      {{{"frequency", "quarterly"}}, "2024-11-30", "2025-02-28"},
      // Frequencies compare exactly; anything else, and an empty plan, step one month.
      {{{"frequency", "Monthly"}}, "2024-01-15", "2024-02-15"},
      {{{"frequency", " weekly"}}, "2024-01-15", "2024-02-15"},
      {Json::object(), "2024-01-15", "2024-02-15"},
      {nullptr, "2024-01-15", "2024-02-15"},
      {{{"frequency", "bogus"}}, "2024-01-15", "2024-02-15"},
      // Custom day counts.
      {{{"frequency", "custom"}}, "2024-01-01", "2024-01-31"},
      {{{"frequency", "custom"}, {"customDays", 0}}, "2024-01-01", "2024-01-31"},
      {{{"frequency", "custom"}, {"customDays", "0"}}, "2024-01-01", "2024-01-02"},
      {{{"frequency", "custom"}, {"customDays", -5}}, "2024-01-01", "2024-01-02"},
      {{{"frequency", "custom"}, {"customDays", 1000}}, "2024-01-01", "2025-12-31"},
      {{{"frequency", "custom"}, {"customDays", " 45 "}}, "2024-01-01", "2024-02-15"},
      {{{"frequency", "custom"}, {"customDays", 10.9}}, "2024-01-01", "2024-01-11"},
      {{{"frequency", "custom"}, {"customDays", "7.5"}}, "2024-01-01", "2024-01-31"},
      {{{"frequency", "custom"}, {"customDays", "days"}}, "2024-01-01", "2024-01-31"},
      {{{"frequency", "custom"}, {"customDays", true}}, "2024-01-01", "2024-01-02"},
      // Beyond 64 bits: clamped by sign, never an overflow.
      {{{"frequency", "custom"}, {"customDays", "99999999999999999999"}}, "2024-01-01", "2025-12-31"},
      {{{"frequency", "custom"}, {"customDays", "-99999999999999999999"}}, "2024-01-01", "2024-01-02"},
      {{{"frequency", "custom"}, {"customDays", 18446744073709551615u}}, "2024-01-01", "2025-12-31"},
      {{{"frequency", "custom"}, {"customDays", -1e300}}, "2024-01-01", "2024-01-02"},
      // An empty or unreadable base counts from today; add_days needs the whole text to be a date.
      {{{"frequency", "weekly"}}, "", "2025-06-17"},
      {{{"frequency", "weekly"}}, nullptr, "2025-06-17"},
      {{{"frequency", "weekly"}}, "soon", "2025-06-17"},
      {{{"frequency", "weekly"}}, "2024-02-26T09:00", "2025-06-17"},
      {{{"frequency", "monthly"}}, "2024-02-26T09:00", "2024-03-26"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(preventive_next_date(c.plan, c.base), c.expected)
        << json::spaced(c.plan) << " " << json::spaced(c.base);
  // A month step past the year 9999 throws instead of wrapping.
  // CompletionOfInactivePlanAndAtTheEndOfTheCalendar shows how the completion handles this.
  EXPECT_THROW(preventive_next_date({{"frequency", "monthly"}}, "9999-12-15"), std::out_of_range);
}

// A plan's own id is used in trimmed text form. If it is missing, null, 0 or blank, the id is made
// from the asset's id and the plan's position.
TEST_F(Plans, PlanIds) {
  const struct {
    Json asset_id;
    bool asset_has_id;
    Json plan;
    std::int64_t position;
    const char* expected;
  } cases[] = {
      {17, true, Json::object(), 3, "PM-17-3"},
      {17, true, {{"id", " P-1 "}}, 1, "P-1"},
      {17, true, {{"id", 0}}, 2, "PM-17-2"},
      {17, true, {{"id", "   "}}, 2, "PM-17-2"},
      {17, true, {{"id", 4}}, 1, "4"},
      {"a-9", true, {{"id", nullptr}}, 5, "PM-a-9-5"},
      {nullptr, false, Json::object(), 2, "PM-None-2"},
      {nullptr, true, Json::object(), 2, "PM-None-2"},
  };
  // A null pointer stands for an asset without an id member; it must give the same "None" as an id
  // stored as null.
  for (const auto& c : cases)
    EXPECT_EQ(detail::plan_id(c.asset_has_id ? &c.asset_id : nullptr, c.plan, c.position), c.expected);
}

// The next id is one above the highest usable one. In the first case "12" counts as a number,
// "WO-3" does not, and the bare 40 is passed over because it is not an order object, so the answer
// is 13.
TEST_F(Plans, NextOrderIds) {
  // Without any usable id, numbering starts from the current time in milliseconds.
  const auto ms = static_cast<std::int64_t>(kNow * 1000);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const struct {
    Json data;
    // Empty when the highest id is already the 64-bit maximum, where adding one would overflow.
    std::optional<std::int64_t> expected;
  } cases[] = {
      {{{"orders", {{{"id", 5}}, {{"id", "12"}}, {{"id", "WO-3"}}, {{"id", nullptr}}, "x", 40}}}, 13},
      {{{"orders", {{{"id", 7.9}}, {{"id", true}}}}}, 8},
      {{{"orders", Json::array()}}, ms},
      {{{"orders", "none"}}, ms},
      {Json::object(), ms},
      {{{"orders", {{{"id", "WO-1"}}}}}, ms},
      // Ids beyond 64 bits are passed over; one past the maximum gives none.
      {{{"orders", {{{"id", 3}}, {{"id", "99999999999999999999"}}, {{"id", 1e30}}}}}, 4},
      {{{"orders", {{{"id", max - 1}}}}}, max},
      {{{"orders", {{{"id", max}}}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::next_order_id(c.data), c.expected) << json::spaced(c.data);
}

// One asset (id 17) with a monthly plan and one done order generated from it.
Json completion_doc() {
  // The plan has no id, so the order meets it through the generated PM-17-1, position 1 of asset
  // 17. The order's due date and the plan's nextDate differ, which lets the tests see which of
  // them the next date was counted from.
  return {{"assets",
           {{{"id", 17},
             {"maintenancePlans",
              {{{"frequency", "monthly"}, {"nextDate", "2025-05-20"}, {"status", "active"}}}}}}},
          {"orders",
           {{{"id", 41},
             {"assetId", "17"},
             {"status", "done"},
             {"preventivePlanId", "PM-17-1"},
             {"preventiveDueDate", "2025-04-30"},
             {"completedAt", "2025-05-02T10:00:00"}}}}};
}

TEST_F(Plans, CompletionMainPathThenNothing) {
  Json data = completion_doc();
  ASSERT_TRUE(apply_preventive_completion(data));
  const Json& plan = data["assets"][0]["maintenancePlans"][0];
  // The new date counts from the order's due date, 2025-04-30 plus one month, and not from the
  // completion or the old nextDate. The generated id is now stored in the plan.
  EXPECT_EQ(plan, Json({{"frequency", "monthly"},
                        {"nextDate", "2025-05-30"},
                        {"status", "active"},
                        {"id", "PM-17-1"},
                        {"lastCompletedAt", "2025-05-02T10:00:00"},
                        {"lastOrderId", 41}}));
  EXPECT_EQ(data["orders"][0]["preventiveAdvancedAt"], kNowIso);
  const Json after = data;
  EXPECT_FALSE(apply_preventive_completion(data));
  EXPECT_EQ(data, after);
  // Going back and finishing again advances nothing: the stamp is final.
  data["orders"][0]["status"] = "progress";
  data["orders"][0]["status"] = "done";
  EXPECT_FALSE(apply_preventive_completion(data));
}

// The base is the order's due date, then the plan's nextDate, then today. With neither date,
// today's 2025-06-10 gives 2025-07-10. An empty completedAt is replaced by the current time.
TEST_F(Plans, CompletionBaseDatesAndStamps) {
  const struct {
    Json order_changes;  // members replaced in the order
    Json plan_next;      // the plan's nextDate
    const char* next_date;
    const char* last_completed;
  } cases[] = {
      {Json::object(), "2025-05-20", "2025-05-30", "2025-05-02T10:00:00"},
      {{{"preventiveDueDate", nullptr}}, "2025-05-20", "2025-06-20", "2025-05-02T10:00:00"},
      {{{"preventiveDueDate", ""}}, nullptr, "2025-07-10", "2025-05-02T10:00:00"},
      {{{"preventiveDueDate", "2025-04-30T09:00"}}, "2025-05-20", "2025-05-30", "2025-05-02T10:00:00"},
      {{{"completedAt", nullptr}}, "2025-05-20", "2025-05-30", kNowIso},
      {{{"completedAt", ""}}, "2025-05-20", "2025-05-30", kNowIso},
  };
  for (const auto& c : cases) {
    Json data = completion_doc();
    for (const auto& [k, v] : c.order_changes.items()) data["orders"][0][k] = v;
    data["assets"][0]["maintenancePlans"][0]["nextDate"] = c.plan_next;
    ASSERT_TRUE(apply_preventive_completion(data)) << json::spaced(c.order_changes);
    const Json& plan = data["assets"][0]["maintenancePlans"][0];
    EXPECT_EQ(plan["nextDate"], c.next_date) << json::spaced(c.order_changes);
    EXPECT_EQ(plan["lastCompletedAt"], c.last_completed);
  }
}

// An order that does not qualify must leave the document untouched. That includes one whose asset
// or plan is gone: it gets no stamp, so it is not marked as advanced.
TEST_F(Plans, CompletionPassesOverOrdersThatDoNotQualify) {
  const struct {
    const char* what;
    Json order_changes;
  } cases[] = {
      {"Done", {{"status", "Done"}}},
      {"progress", {{"status", "progress"}}},
      {"no plan id", {{"preventivePlanId", ""}}},
      {"advanced", {{"preventiveAdvancedAt", "2025-05-03T08:00:00"}}},
      {"removed asset", {{"assetId", 18}}},
      {"removed plan", {{"preventivePlanId", "PM-17-2"}}},
  };
  for (const auto& c : cases) {
    Json data = completion_doc();
    for (const auto& [k, v] : c.order_changes.items()) data["orders"][0][k] = v;
    const Json before = data;
    EXPECT_FALSE(apply_preventive_completion(data)) << c.what;
    EXPECT_EQ(data, before) << c.what;
  }
  // Members of the wrong type, and a document that is no object at all, are passed over without an
  // exception.
  Json odd = {{"assets", "x"}, {"orders", {1, "two", nullptr}}};
  EXPECT_FALSE(apply_preventive_completion(odd));
  Json not_object = Json::array();
  EXPECT_FALSE(apply_preventive_completion(not_object));
}

TEST_F(Plans, CompletionMatchesByTextForm) {
  // The asset id 17 against "17", a plan id stored as the number 4 against the text "4".
  Json data = completion_doc();
  data["assets"][0]["maintenancePlans"][0]["id"] = 4;
  data["orders"][0]["preventivePlanId"] = "4";
  ASSERT_TRUE(apply_preventive_completion(data));
  // The match rewrites the plan's id as text, so the number 4 becomes "4".
  EXPECT_EQ(data["assets"][0]["maintenancePlans"][0]["id"], "4");

  // An asset without an id meets its orders, whose assetId is null.
  Json no_id = completion_doc();
  no_id["assets"][0].erase("id");
  // Both the absent asset id and the null assetId read as "None", which is how the two meet.
  no_id["orders"][0]["assetId"] = nullptr;
  no_id["orders"][0]["preventivePlanId"] = "PM-None-1";
  ASSERT_TRUE(apply_preventive_completion(no_id));
  EXPECT_EQ(no_id["assets"][0]["maintenancePlans"][0]["id"], "PM-None-1");

  // An empty asset counts as none.
  Json empty_asset = {{"assets", {Json::object()}},
                      {"orders", {{{"status", "done"}, {"preventivePlanId", "PM-None-1"}}}}};
  EXPECT_FALSE(apply_preventive_completion(empty_asset));
}

TEST_F(Plans, CompletionDuplicatesAndLaterOrders) {
  // Two plans with one id: only the first advances.
  Json data = completion_doc();
  // The second id is the same as the first once trimmed.
  data["assets"][0]["maintenancePlans"] = {{{"id", "P"}, {"nextDate", "2025-05-20"}},
                                           {{"id", " P "}, {"nextDate", "2025-05-20"}}};
  data["orders"][0]["preventivePlanId"] = "P";
  ASSERT_TRUE(apply_preventive_completion(data));
  EXPECT_EQ(data["assets"][0]["maintenancePlans"][0]["lastOrderId"], 41);
  EXPECT_FALSE(data["assets"][0]["maintenancePlans"][1].contains("lastOrderId"));

  // Two orders of one plan: both are stamped, the later one in the list decides.
  Json two = completion_doc();
  Json later = two["orders"][0];
  later["id"] = 42;
  // Orders are applied in list order, each from its own due date: the first sets 2025-05-30, then
  // this one sets 2025-06-30.
  later["preventiveDueDate"] = "2025-05-30";
  later["completedAt"] = "2025-06-01T08:00:00";
  two["orders"].push_back(later);
  ASSERT_TRUE(apply_preventive_completion(two));
  const Json& plan = two["assets"][0]["maintenancePlans"][0];
  EXPECT_EQ(plan["lastOrderId"], 42);
  EXPECT_EQ(plan["lastCompletedAt"], "2025-06-01T08:00:00");
  EXPECT_EQ(plan["nextDate"], "2025-06-30");
  EXPECT_TRUE(two["orders"][0].contains("preventiveAdvancedAt"));
  EXPECT_TRUE(two["orders"][1].contains("preventiveAdvancedAt"));

  // The later of two assets with one id wins the index.
  Json twins = completion_doc();
  // The ids 17 and "17" are one key in text form, so this asset replaces the first one in the
  // index.
  twins["assets"].push_back({{"id", "17"}, {"maintenancePlans", {Json::object()}}});
  ASSERT_TRUE(apply_preventive_completion(twins));
  EXPECT_FALSE(twins["assets"][0]["maintenancePlans"][0].contains("lastOrderId"));
  EXPECT_EQ(twins["assets"][1]["maintenancePlans"][0]["lastOrderId"], 41);
}

TEST_F(Plans, CompletionOfInactivePlanAndAtTheEndOfTheCalendar) {
  Json paused = completion_doc();
  paused["assets"][0]["maintenancePlans"][0]["status"] = "paused";
  ASSERT_TRUE(apply_preventive_completion(paused));
  // A paused plan still advances, since the completion does not look at the plan's status.
  EXPECT_EQ(paused["assets"][0]["maintenancePlans"][0]["nextDate"], "2025-05-30");

  // 9999-12-31 is the last date: one step past it keeps nextDate, and everything else is written.
  Json last = completion_doc();
  // One month further would fall in the year 10000.
  last["orders"][0]["preventiveDueDate"] = "9999-12-15";
  ASSERT_TRUE(apply_preventive_completion(last));
  const Json& plan = last["assets"][0]["maintenancePlans"][0];
  EXPECT_EQ(plan["nextDate"], "2025-05-20");
  EXPECT_EQ(plan["lastOrderId"], 41);
  EXPECT_EQ(last["orders"][0]["preventiveAdvancedAt"], kNowIso);
  // The order was stamped although its date could not move, so it is not tried again.
  EXPECT_FALSE(apply_preventive_completion(last));

  Json weekly = completion_doc();
  weekly["assets"][0]["maintenancePlans"][0]["frequency"] = "weekly";
  // Seven days on is exactly the last date, which is still allowed.
  weekly["orders"][0]["preventiveDueDate"] = "9999-12-24";
  ASSERT_TRUE(apply_preventive_completion(weekly));
  EXPECT_EQ(weekly["assets"][0]["maintenancePlans"][0]["nextDate"], "9999-12-31");
}

}  // namespace
}  // namespace tavek::technicians
