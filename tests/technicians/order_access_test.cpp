// Where a technician stands with one order: each state in its order of precedence, and the refusal
// for an order that is not there.
#include "server/technicians/order_access.h"

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "base/refusal.h"
#include "tests/support/refusal.h"

namespace tavek::technicians {
namespace {

// The order of the table's rules shows in the mixed cases. C belongs to t2 and is cancelled: t1 is
// told cancelled, so that state comes before withdrawn. G belongs to t2 and has a pending request:
// t1 is told withdrawn, so the assignment is checked before the request.
TEST(AccessDecision, StatesInTheirOrder) {
  // Each row holds the stored order, the technician who asks and the whole reply. B has no status
  // or updatedAt and is answered with "new" and an empty text. E stores the number 7 and still
  // matches the technician "7", so ids are compared as text.
  const struct {
    const char* order;
    const char* tech;
    const char* reply;
  } cases[] = {
      {R"({"id": "A", "techId": "t1", "status": "progress", "updatedAt": "u"})", "t1",
       R"({"ok": true, "accessState": "active", "writable": true, "technicianAccessVersion": "V", "status": "progress", "updatedAt": "u"})"},
      {R"({"id": "B", "techId": "t1"})", "t1",
       R"({"ok": true, "accessState": "active", "writable": true, "technicianAccessVersion": "V", "status": "new", "updatedAt": ""})"},
      {R"({"id": "C", "techId": "t2", "status": "cancelled", "cancelledReason": "ألغاه العميل", "updatedAt": "u"})",
       "t1",
       R"({"ok": true, "accessState": "cancelled", "writable": false, "technicianAccessVersion": "V", "cancelledReason": "ألغاه العميل", "updatedAt": "u"})"},
      {R"({"id": "D", "status": "open", "updatedAt": "u"})", "t1",
       R"({"ok": true, "accessState": "withdrawn", "writable": false, "technicianAccessVersion": "V", "updatedAt": "u"})"},
      {R"({"id": "E", "techId": 7, "status": "open"})", "7",
       R"({"ok": true, "accessState": "active", "writable": true, "technicianAccessVersion": "V", "status": "open", "updatedAt": ""})"},
      {R"({"id": "F", "techId": "t1", "status": "open", "reassignmentRequest": {"status": "pending", "reason": "مشغول", "requestedAt": "q"}})",
       "t1",
       R"({"ok": true, "accessState": "reassignment_pending", "writable": false, "technicianAccessVersion": "V", "status": "open", "reassignmentReason": "مشغول", "requestedAt": "q", "updatedAt": ""})"},
      {R"({"id": "G", "techId": "t2", "reassignmentRequest": {"status": "pending"}})", "t1",
       R"({"ok": true, "accessState": "withdrawn", "writable": false, "technicianAccessVersion": "V", "updatedAt": ""})"},
      {R"({"id": "H", "techId": "t1", "reassignmentRequest": {"status": "rejected"}})", "t1",
       R"({"ok": true, "accessState": "active", "writable": true, "technicianAccessVersion": "V", "status": "new", "updatedAt": ""})"},
      {R"({"id": "I", "techId": "t1", "reassignmentRequest": "pending"})", "t1",
       R"({"ok": true, "accessState": "active", "writable": true, "technicianAccessVersion": "V", "status": "new", "updatedAt": ""})"},
      {R"({"id": "J", "techId": "t1", "reassignmentRequest": ["pending"]})", "t1",
       R"({"ok": true, "accessState": "active", "writable": true, "technicianAccessVersion": "V", "status": "new", "updatedAt": ""})"},
  };
  for (const auto& c : cases) {
    const Json order = json::parse(c.order);
    // Both sides are written out again by the same function, so spacing in the table does not
    // matter while the order of members does. The version "V" has to come back unchanged in every
    // reply.
    EXPECT_EQ(json::spaced(tech_order_access_answer(&order, c.tech, "V")), json::spaced(json::parse(c.reply)))
        << c.order;
  }
  // A null pointer stands for an order that was not found. It is refused by a throw and not
  // answered with ok false, and the body still names an access state so that the phone can drop
  // its copy.
  const auto missing = tavek::testing::refusal_of([] { tech_order_access_answer(nullptr, "t1", ""); });
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->kind, RefusalKind::NotFound);
  EXPECT_EQ(
      json::spaced(missing->body()),
      "{\"error\": \"أمر العمل غير موجود\", \"refreshRequired\": true, \"accessState\": \"withdrawn\"}");
}

}  // namespace
}  // namespace tavek::technicians
