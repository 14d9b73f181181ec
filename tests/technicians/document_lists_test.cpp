// Orders and technicians found by id text and by technician number.
#include "server/technicians/document_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavek::technicians {
namespace {

// Which element a lookup found, as its position in the list; -1 for none.
int position_in(const Json& list, const Json* found) {
  if (found == nullptr) return -1;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (&list[i] == found) return static_cast<int>(i);
  return -2;
}

TEST(DocumentLists, OrdersById) {
  const Json orders = {"7",
                       7,
                       {{"id", 7}, {"n", 1}},
                       {{"id", "7"}, {"n", 2}},
                       {{"id", "abc"}},
                       {{"id", nullptr}},
                       Json::object(),
                       {{"id", 7.0}},
                       {{"id", " 8"}}};
  const struct {
    const char* id;
    int expected;
  } cases[] = {
      {"7", 2},                   // the number and the text are one id; the first wins; non-objects skipped
      {"abc", 4},   {"ABC", -1},  // exact, case-sensitive
      {"None", -1},               // a null or missing id matches nothing
      {"", -1},     {"7.0", 7},  {"8", -1}, {" 8", 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(position_in(orders, find_document_order(orders, c.id)), c.expected) << c.id;
    EXPECT_EQ(position_in(orders, find_technician_order(orders, c.id)), c.expected) << c.id;
  }
  EXPECT_EQ(find_document_order(Json::array(), "7"), nullptr);
  EXPECT_EQ(find_document_order(Json(nullptr), "7"), nullptr);

  // The mutable form hands back the element itself.
  Json doc_orders = {{{"id", 15}, {"status", "new"}}};
  Json* order = find_document_order(doc_orders, "15");
  ASSERT_NE(order, nullptr);
  (*order)["status"] = "progress";
  EXPECT_EQ(doc_orders[0]["status"], "progress");
}

TEST(DocumentLists, TechnicianByNumber) {
  const Json techs = {"00007",
                      {{"id", "a"}, {"techNumber", "00003"}},
                      {{"id", "b"}},
                      {{"id", "c"}, {"techNumber", "00007"}},
                      {{"id", "d"}, {"techNumber", "00007"}},
                      {{"id", "e"}, {"techNumber", 12}}};
  const struct {
    const char* number;
    int expected;
  } cases[] = {{"00007", 3}, {"00003", 1}, {"00004", -1}, {"", 2}, {"12", 5}};
  for (const auto& c : cases)
    EXPECT_EQ(position_in(techs, find_technician_by_number(techs, c.number)), c.expected) << c.number;
  EXPECT_EQ(find_technician_by_number(Json::object(), "00007"), nullptr);
}

TEST(DocumentLists, CurrentNameAndActiveTarget) {
  const Json techs = {"t1",
                      {{"id", 7}, {"name", "سالم"}, {"status", "active"}},
                      {{"id", "7"}, {"name", "مكرر"}},
                      {{"id", "t2"}, {"name", nullptr}, {"status", "inactive"}},
                      {{"id", "t3"}, {"name", 44}},
                      {{"id", "t2"}, {"name", "نشط"}, {"status", "active"}},
                      {{"name", "بلا معرف"}},
                      {{"id", "t4"}, {"status", "Active"}}};
  const struct {
    Json tech_id;
    bool present;
    const char* name;
  } names[] = {{"7", true, "سالم"}, {7, true, "سالم"}, {"t2", true, ""},    {"t3", true, "44"},
               {"t9", true, ""},    {"", true, ""},    {nullptr, true, ""}, {nullptr, false, ""},
               {0, true, ""},       {"None", true, ""}};
  for (const auto& c : names)
    EXPECT_EQ(find_technician_name(techs, c.present ? &c.tech_id : nullptr), c.name)
        << json::spaced(c.tech_id);

  const struct {
    Json to;
    bool present;
    int expected;
  } targets[] = {
      {7, true, 1},  // a numeric toTechId finds the same digits
      {"7", true, 1},
      {"t3", true, 4},   // no status counts as active
      {"t2", true, 5},   // the inactive first entry is passed over
      {"t4", true, -1},  // the status must be exactly "active"
      {"t9", true, -1},
      {nullptr, true, -1},  // a null or missing toTechId finds nobody, not even an entry without id
      {nullptr, false, -1},
      {"None", true, -1},
  };
  for (const auto& c : targets)
    EXPECT_EQ(position_in(techs, find_active_technician(techs, c.present ? &c.to : nullptr)), c.expected)
        << json::spaced(c.to);
}

}  // namespace
}  // namespace tavek::technicians
