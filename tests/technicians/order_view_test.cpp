/*
 * Checks how stored orders become what one technician may see: the version text built from an
 * order's assignment and access members, the access state of each visible order, and the client,
 * asset and media members placed beside it. Apart from the version test, the tests share a fixture
 * that stores one document for tenant 1. Each of them then writes its own orders with set_orders
 * and reads them back through tech_orders_public or tech_order_detail, so the expectations cover
 * the trip through the item rows as well. Two tests then damage or drop those rows in SQL to see
 * what the read tolerates.
 */
#include "server/technicians/order_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tech_world.h"

namespace tavek::technicians {
namespace {

// The version is four parts joined by "|": the assignment time, the access change time, the
// request's status and the request's time. The first part falls back from lastAssignmentChangeAt
// to createdAt and then to "initial:id:techId", where a missing member reads None. The last part
// prefers resolvedAt to requestedAt, so the rejected request below ends in "s" and not "r".
TEST(AccessVersion, FromAssignmentAccessAndRequest) {
  const struct {
    // Empty text and the number 0 count as missing: with createdAt "" and lastAssignmentChangeAt
    // 0, order 7 falls through to "initial:7:None". A request that is not an object leaves both of
    // its parts empty, and a number such as 5 is written as text.
    Json order;
    const char* expected;
  } cases[] = {
      {{{"createdAt", "2025-03-01T10:00:00"}}, "2025-03-01T10:00:00|||"},
      {{{"createdAt", "2025-03-01T10:00:00"},
        {"reassignmentRequest", {{"status", "pending"}, {"requestedAt", "2025-03-02T08:15:00"}}}},
       "2025-03-01T10:00:00||pending|2025-03-02T08:15:00"},
      {{{"createdAt", "c"},
        {"lastAssignmentChangeAt", "l"},
        {"technicianAccessChangedAt", "x"},
        {"reassignmentRequest", {{"status", "rejected"}, {"requestedAt", "r"}, {"resolvedAt", "s"}}}},
       "l|x|rejected|s"},
      {{{"id", 7}, {"techId", "t1"}},
       "initial:7:t1"
       "|||"},
      {Json::object(), "initial:None:None|||"},
      {{{"id", 7}, {"createdAt", ""}, {"lastAssignmentChangeAt", 0}}, "initial:7:None|||"},
      {{{"createdAt", "c"}, {"reassignmentRequest", "pending"}}, "c|||"},
      {{{"createdAt", "a|b"}, {"technicianAccessChangedAt", 5}}, "a|b|5||"},
      // Status, report and media changes leave the version as it was.
      {{{"createdAt", "c"},
        {"status", "done"},
        {"resultNotes", "تم"},
        {"photosAfter", {"data:image/png;base64,A"}}},
       "c|||"},
  };
  // The order is printed on failure because the cases have no names of their own.
  for (const auto& c : cases)
    EXPECT_EQ(tech_order_access_version(c.order), c.expected) << json::spaced(c.order);
}

// Tenant 1 with two technicians, one client and one asset. The base document has no orders, so a
// test must call set_orders before it can expect a view.
class OrderView : public testing::TechWorld {
 protected:
  void SetUp() override {
    TechWorld::SetUp();
    // The asset has no model and no location but a serial stored as null. This lets
    // MembersInOrderAndMedia tell an absent member, shown as "", from a stored null, which stays
    // null.
    store_doc(
        1, {{"techs", {{{"id", "t1"}, {"name", "سالم"}}, {{"id", "t2"}, {"name", "خالد"}}}},
            {"clients", {client()}},
            {"assets",
             {{{"id", 17}, {"code", "AST-17"}, {"type", "مكيف"}, {"brand", "جري"}, {"serial", nullptr}}}}});
  }

  // Holds two members more than a technician is shown: id and vat must not appear in the view's
  // client, which has the other eleven.
  static Json client() {
    return {{"id", "c1"},
            {"name", "عميل"},
            {"phone", "0501"},
            {"whatsapp", "0502"},
            {"city", "الرياض"},
            {"district", "النخيل"},
            {"address", "شارع 1"},
            {"locationUrl", "https://m/1"},
            {"locationLat", 24.7},
            {"locationLng", 46.6},
            {"locationVerifiedAt", "v"},
            {"locationUpdatedAt", "u"},
            {"vat", "300000000000003"}};
  }

  // Replaces the tenant's orders, keeping the rest of the document.
  void set_orders(const Json& orders) {
    // The whole document is loaded and persisted again because persist_normalized_data takes a
    // full document. Passing the orders alone would not carry the technicians, clients and assets
    // that the views need.
    Json data = store::load_normalized_data(db(), 1).data;
    data["orders"] = orders;
    store::persist_normalized_data(db(), 1, data);
    db().commit();
  }

  // Ids are compared in text form, so the number 12 and the text "12" give the same entry.
  std::vector<std::string> ids(const Json& views) {
    std::vector<std::string> out;
    for (const Json& v : views) out.push_back(store::id_text(v["id"]));
    return out;
  }
};

// An order is visible if it is assigned to t1 now, or if its history shows that it was taken from
// t1. For his own order, cancelled status and a pending request each give their own state, and
// otherwise it is active. For another's order, a matching history entry gives withdrawn, or
// cancelled if the order itself has that status. A pending request on an order he has lost does
// not change withdrawn.
TEST_F(OrderView, VisibilityAndStates) {
  // Both entries match t1, and the first one must supply the time and reason: h1 and r1, not h2
  // and r2.
  const Json history_reassign = {
      {{"action", "reassign"}, {"fromTechId", "t1"}, {"at", "h1"}, {"reason", "r1"}},
      {{"action", "withdraw"}, {"fromTechId", "t1"}, {"at", "h2"}, {"reason", "r2"}}};
  const struct {
    // In the history cases only the exact actions reassign, withdraw and cancel count, so
    // "Withdraw" and request_reassign do not. The entry's techId is used only when fromTechId is
    // empty: an entry from t2 that names t1 as techId gives t1 no view.
    Json order;         // id and date are added
    const char* state;  // nullptr: not visible
    // A null here means that the view must lack both the time and the reason member, while ""
    // means that they are present but empty.
    const char* at;
    const char* reason;
  } cases[] = {
      {{{"techId", "t1"}}, "active", nullptr, nullptr},
      {{{"techId", "t2"}}, nullptr, nullptr, nullptr},
      {{{"techId", "t2"}, {"assignmentHistory", history_reassign}}, "withdrawn", "h1", "r1"},
      {{{"techId", "t2"},
        {"assignmentHistory", {{{"action", "withdraw"}, {"fromTechId", ""}, {"techId", "t1"}}}}},
       "withdrawn",
       "",
       ""},
      {{{"techId", "t2"},
        {"assignmentHistory",
         {{{"action", "reject_reassign"}, {"fromTechId", "t1"}},
          {{"action", "request_reassign"}, {"fromTechId", "t1"}},
          {{"action", "Withdraw"}, {"fromTechId", "t1"}},
          "withdraw"}}},
       nullptr,
       nullptr,
       nullptr},
      {{{"techId", "t2"}, {"assignmentHistory", "withdraw"}}, nullptr, nullptr, nullptr},
      {{{"techId", "t2"},
        {"assignmentHistory", {{{"action", "reassign"}, {"fromTechId", "t2"}, {"techId", "t1"}}}}},
       nullptr,
       nullptr,
       nullptr},
      {{{"techId", "t1"}, {"status", "cancelled"}}, "cancelled", "", ""},
      {{{"techId", "t1"}, {"status", "cancelled"}, {"cancelledAt", "ca"}, {"cancelledReason", "cr"}},
       "cancelled",
       "ca",
       "cr"},
      {{{"techId", "t2"},
        {"status", "cancelled"},
        {"assignmentHistory", {{{"action", "cancel"}, {"fromTechId", "t1"}, {"at", "h"}, {"reason", "hr"}}}}},
       "cancelled",
       "h",
       "hr"},
      {{{"techId", "t2"},
        {"status", "new"},
        {"assignmentHistory", {{{"action", "cancel"}, {"fromTechId", "t1"}, {"at", "h"}, {"reason", "hr"}}}}},
       "withdrawn",
       "h",
       "hr"},
      {{{"techId", "t1"},
        {"reassignmentRequest", {{"status", "pending"}, {"requestedAt", "q"}, {"reason", "بعيد"}}}},
       "reassignment_pending",
       "q",
       "بعيد"},
      {{{"techId", "t1"}, {"reassignmentRequest", {{"status", "pending"}}}}, "reassignment_pending", "", ""},
      {{{"techId", "t1"}, {"reassignmentRequest", {{"status", "rejected"}}}}, "active", nullptr, nullptr},
      {{{"techId", "t1"}, {"reassignmentRequest", "pending"}}, "active", nullptr, nullptr},
      {{{"techId", "t2"},
        {"reassignmentRequest", {{"status", "pending"}}},
        {"assignmentHistory", {{{"action", "reassign"}, {"fromTechId", "t1"}}}}},
       "withdrawn",
       "",
       ""},
  };
  Json orders = Json::array();
  int n = 0;
  for (const auto& c : cases) {
    Json o = c.order;
    // Ids follow the position of the case, starting at 1, and every order has the same date. The
    // views therefore come back in the order of the cases, which the loop below relies on.
    o["id"] = ++n;
    o["date"] = "2025-06-01";
    orders.push_back(o);
  }
  set_orders(orders);
  const TechOrders r = tech_orders_public(db(), 1, "t1");
  EXPECT_EQ(r.technician["name"], "سالم");
  std::size_t k = 0;
  n = 0;
  // Walks the cases and the views side by side, with k moving only for visible cases. The second
  // case is invisible, so the second view must already have id 3.
  for (const auto& c : cases) {
    ++n;
    if (c.state == nullptr) continue;
    ASSERT_LT(k, r.orders.size());
    const Json& v = r.orders[k++];
    // This must stop the test: after a missing or surplus view, k would point at the wrong order
    // and the checks that follow would compare unrelated cases.
    ASSERT_EQ(v["id"], n);
    EXPECT_EQ(v["technicianAccessState"], c.state) << n;
    if (c.at == nullptr) {
      EXPECT_FALSE(v.contains("technicianAccessAt")) << n;
      EXPECT_FALSE(v.contains("technicianAccessReason")) << n;
    } else {
      EXPECT_EQ(v["technicianAccessAt"], c.at) << n;
      EXPECT_EQ(v["technicianAccessReason"], c.reason) << n;
    }
  }
  // Catches surplus views after the last visible case, which the loop would not reach.
  EXPECT_EQ(k, r.orders.size());
}

// Fixes the exact member list and its order. Prices and payment members are stored in the order
// but must not reach the technician, and technicianAccessChangedAt shows only through the version.
TEST_F(OrderView, MembersInOrderAndMedia) {
  set_orders({{{"id", 9},
               {"techId", "t1"},
               {"clientId", "c1"},
               {"assetId", "17"},
               {"date", "2025-06-01T09:00"},
               {"amount", 150.0},
               {"paid", 0},
               {"payment", "unpaid"},
               {"technicianAccessChangedAt", "x"},
               {"createdAt", "2025-06-01T08:00:00"},
               {"photosBefore", {"data:image/png;base64,A", "data:image/png;base64,B"}},
               {"customerSignature", "data:image/png;base64,S"}}});
  // Copies the view, since the result it is taken from is gone at the end of the statement.
  const Json plain = tech_orders_public(db(), 1, "t1").orders.at(0);
  std::vector<std::string> names;
  for (const auto& [k, v] : plain.items()) names.push_back(k);
  // The list has no technicianAccessAt or technicianAccessReason because the order is active.
  // Without media, two counts and a flag stand in for the photos and the signature.
  const std::vector<std::string> expected = {"id",
                                             "clientId",
                                             "techId",
                                             "assetId",
                                             "service",
                                             "date",
                                             "status",
                                             "priority",
                                             "notes",
                                             "resultNotes",
                                             "partsUsed",
                                             "startAt",
                                             "completedAt",
                                             "technicianReportBy",
                                             "technicianReportAt",
                                             "customerSignedAt",
                                             "technicianEstimatedCost",
                                             "preventive",
                                             "preventivePlanId",
                                             "preventiveDueDate",
                                             "createdAt",
                                             "updatedAt",
                                             "reassignmentRequest",
                                             "assignmentHistory",
                                             "cancelledAt",
                                             "cancelledReason",
                                             "cancelledBy",
                                             "reassignedAt",
                                             "lastAssignmentChangeAt",
                                             "customerContactSnapshot",
                                             "customerContactSnapshotAt",
                                             "technicianAccessVersion",
                                             "technicianAccessState",
                                             "photosBeforeCount",
                                             "photosAfterCount",
                                             "hasCustomerSignature",
                                             "client",
                                             "asset"};
  EXPECT_EQ(names, expected);
  // A member the order does not store is still listed, with null as its value.
  EXPECT_TRUE(plain["service"].is_null());
  EXPECT_EQ(plain["technicianAccessVersion"], "2025-06-01T08:00:00|x||");
  EXPECT_EQ(plain["photosBeforeCount"], 2);
  EXPECT_EQ(plain["photosAfterCount"], 0);
  EXPECT_EQ(plain["hasCustomerSignature"], true);
  // Compared as text so that member order and the difference between null and "" both count. The
  // order's assetId "17" finds the asset whose id is the number 17.
  EXPECT_EQ(
      json::spaced(plain["asset"]),
      "{\"code\": \"AST-17\", \"type\": \"مكيف\", \"brand\": \"جري\", \"model\": \"\", \"serial\": null, "
      "\"location\": \"\"}");
  EXPECT_EQ(plain["client"], Json({{"name", "عميل"},
                                   {"phone", "0501"},
                                   {"whatsapp", "0502"},
                                   {"city", "الرياض"},
                                   {"district", "النخيل"},
                                   {"address", "شارع 1"},
                                   {"locationUrl", "https://m/1"},
                                   {"locationLat", 24.7},
                                   {"locationLng", 46.6},
                                   {"locationVerifiedAt", "v"},
                                   {"locationUpdatedAt", "u"}}));

  // With the media flag set, the photos and signature themselves replace the counts and the flag.
  // The photosAfter member, which was never stored, is null here although its count above is 0.
  const Json media = tech_orders_public(db(), 1, "t1", true).orders.at(0);
  EXPECT_EQ(media["photosBefore"], Json({"data:image/png;base64,A", "data:image/png;base64,B"}));
  EXPECT_TRUE(media["photosAfter"].is_null());
  EXPECT_EQ(media["customerSignature"], "data:image/png;base64,S");
  EXPECT_FALSE(media.contains("photosBeforeCount"));
  EXPECT_FALSE(media.contains("hasCustomerSignature"));

  // Odd media members count as none, and an empty signature is no signature.
  set_orders({{{"id", 1},
               {"techId", "t1"},
               {"photosBefore", "x"},
               {"photosAfter", {{"a", 1}}},
               {"customerSignature", ""}}});
  // The object in photosAfter has one member, so counting by size alone would give 1 instead of 0.
  const Json odd = tech_orders_public(db(), 1, "t1").orders.at(0);
  EXPECT_EQ(odd["photosBeforeCount"], 0);
  EXPECT_EQ(odd["photosAfterCount"], 0);
  EXPECT_EQ(odd["hasCustomerSignature"], false);
}

// A snapshot is used only if it is an object with members; an empty object or a text falls back to
// the live client.
TEST_F(OrderView, ClientSnapshotOrLiveClient) {
  set_orders(
      {{{"id", 1}, {"techId", "t1"}, {"clientId", "c1"}, {"customerContactSnapshot", Json::object()}},
       {{"id", 2}, {"techId", "t1"}, {"clientId", "c1"}, {"customerContactSnapshot", {{"name", "لقطة"}}}},
       {{"id", 3}, {"techId", "t1"}, {"clientId", "gone"}},
       {{"id", 4}, {"techId", "t1"}, {"clientId", "c1"}, {"customerContactSnapshot", "text"}}});
  // None of these orders has a date, so the views keep document order and can be addressed by
  // index.
  const Json views = tech_orders_public(db(), 1, "t1").orders;
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0]["client"]["phone"], "0501");
  EXPECT_EQ(views[1]["client"]["name"], "لقطة");
  // A snapshot is not completed from the live client: c1 has a phone, yet the view of order 2
  // shows it as "".
  for (const auto& [k, v] : views[1]["client"].items())
    if (k != "name") {
      EXPECT_EQ(v, "") << k;
    }
  // The client "gone" does not exist, and the view still has its full set of eleven members, all
  // empty.
  EXPECT_EQ(views[2]["client"].size(), 11u);
  for (const auto& [k, v] : views[2]["client"].items()) EXPECT_EQ(v, "") << k;
  EXPECT_EQ(views[3]["client"]["city"], "الرياض");
  // Order 3 names no asset at all, and its asset members are empty in the same way.
  for (const auto& [k, v] : views[2]["asset"].items()) EXPECT_EQ(v, "") << k;
}

// Here c has the latest date, a and d tie on 2025-05-02 and keep their stored order, and b without
// a date ranks equal to e with an empty one.
TEST_F(OrderView, LatestDateFirstEmptyLastTiesInDocumentOrder) {
  set_orders({{{"id", "a"}, {"techId", "t1"}, {"date", "2025-05-02"}},
              {{"id", "b"}, {"techId", "t1"}},
              {{"id", "c"}, {"techId", "t1"}, {"date", "2025-05-10"}},
              {{"id", "d"}, {"techId", "t1"}, {"date", "2025-05-02"}},
              {{"id", "e"}, {"techId", "t1"}, {"date", ""}}});
  EXPECT_EQ(ids(tech_orders_public(db(), 1, "t1").orders),
            (std::vector<std::string>{"c", "a", "d", "b", "e"}));
}

// The order id narrows the result by text form. Without it y would come first, having the latest
// date, so a filter that was ignored would show at once.
TEST_F(OrderView, OneOrderIdBuildsOnlyThatOrdersViews) {
  set_orders(
      {{{"id", 12}, {"techId", "t1"}, {"date", "2025-05-01"}, {"photosAfter", {"data:image/png;base64,A"}}},
       {{"id", "x"}, {"techId", "t1"}, {"photosAfter", {"data:image/png;base64,B"}}},
       {{"techId", "t1"}},
       {{"id", "y"}, {"techId", "t1"}, {"date", "2025-05-09"}}});
  EXPECT_EQ(ids(tech_orders_public(db(), 1, "t1", true, "12").orders), (std::vector<std::string>{"12"}));
  const Json one = tech_orders_public(db(), 1, "t1", true, "x").orders;
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["photosAfter"], Json::array({"data:image/png;base64,B"}));
  // An order without an id is no order's view, not even of the id that names nothing.
  EXPECT_EQ(tech_orders_public(db(), 1, "t1", true, "None").orders, Json::array());
  // The comparison is of text and not of numbers: "012" does not find order 12.
  EXPECT_EQ(tech_orders_public(db(), 1, "t1", true, "012").orders, Json::array());
}

// The reply's order must equal the view that tech_orders_public builds with media for the same id,
// so the two reads cannot drift apart.
TEST_F(OrderView, DetailAnswersOneOrderTheTechnicianSees) {
  set_orders(
      {{{"id", 12}, {"techId", "t1"}, {"createdAt", "c"}, {"photosAfter", {"data:image/png;base64,A"}}},
       {{"id", "x"}, {"techId", "t2"}}});
  const TechOrderDetail seen = tech_order_detail(db(), 1, "t1", "12");
  EXPECT_EQ(seen.technician, tech_orders_public(db(), 1, "t1").technician);
  ASSERT_TRUE(seen.reply.has_value());
  const Json view = tech_orders_public(db(), 1, "t1", true, "12").orders.at(0);
  EXPECT_EQ(*seen.reply, (Json{{"order", view}, {"writable", true}, {"technicianAccessVersion", "c|||"}}));

  struct Case {
    const char* tech;
    const char* order;
    // Separates the two ways to get no reply: an order the technician cannot see still returns his
    // record, while an unknown technician leaves it null.
    bool known_technician;
  } unseen[] = {{"t1", "x", true}, {"t1", "012", true}, {"t9", "12", false}};
  for (const Case& c : unseen) {
    const TechOrderDetail d = tech_order_detail(db(), 1, c.tech, c.order);
    EXPECT_FALSE(d.reply.has_value()) << c.tech << " " << c.order;
    EXPECT_EQ(d.technician.is_null(), !c.known_technician) << c.tech << " " << c.order;
  }
}

TEST_F(OrderView, UnknownTechnicianReadsNothingElse) {
  // The order is assigned to t9, but t9 is not among the technicians, and that alone must end the
  // read.
  set_orders({{{"id", 1}, {"techId", "t9"}}});
  // Broken rows in the other tables would fail the read if they were touched.
  db().executescript("DROP TABLE clients; DROP TABLE assets; DROP TABLE orders;");
  const TechOrders r = tech_orders_public(db(), 1, "t9");
  EXPECT_TRUE(r.technician.is_null());
  EXPECT_EQ(r.orders, Json::array());
  // Technicians are looked up within their tenant, so t1 of tenant 1 is unknown in tenant 2.
  EXPECT_TRUE(tech_orders_public(db(), 2, "t1").technician.is_null());
}

TEST_F(OrderView, RowsThatDoNotParseAreSkipped) {
  set_orders({{{"id", 1}, {"techId", "t1"}, {"clientId", "c1"}}, {{"id", 2}, {"techId", "t1"}}});
  // The row is broken in SQL because set_orders can only write JSON that parses.
  db().execute("UPDATE orders SET payload_json='{broken' WHERE tenant_id=1 AND item_id='2'");
  db().execute("UPDATE clients SET payload_json='nope' WHERE tenant_id=1");
  db().commit();
  const Json views = tech_orders_public(db(), 1, "t1").orders;
  // Only order 2 is lost. Order 1 survives with a blank client, just as if the client did not
  // exist.
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["client"]["name"], "");
}

}  // namespace
}  // namespace tavek::technicians
