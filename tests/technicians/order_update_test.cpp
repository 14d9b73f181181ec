// The technician's order update on a temporary database under the test clock: status updates with
// their stamps and kept members, the cost, media and report rules, the signature time, plan
// completion, reassignment requests, and the operation rows that make retries idempotent.
#include "server/technicians/order_update.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json_text.h"
#include "base/refusal.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/store/document_save.h"
#include "server/technicians/document_follow_up.h"
#include "server/technicians/order_view.h"
#include "tests/support/refusal.h"
#include "tests/technicians/order_update_world.h"
#include "tests/technicians/tech_world.h"

namespace tavek::technicians {
namespace {

using testing::kNowIso;
using testing::order_version;
using testing::stored_order;
using testing::written_state;

// The tests share one pattern: seed tenant 1, send an update through a locked section, then read
// the document, the audit and the operation rows back from the database. Nothing is judged by the
// reply alone.
class OrderUpdate : public testing::TechWorld {
 protected:
  // The base class comes first, since the seed writes into the database it sets up.
  void SetUp() override {
    TechWorld::SetUp();
    testing::seed_order_update_world(db(), 1);
  }

  std::string version(const std::string& order) { return order_version(db(), 1, order); }
  Json order(const std::string& id) { return stored_order(db(), 1, id); }
  // A snapshot for the tests that expect no write: taken before a call and compared after it, it
  // shows that a refusal or a replay left things as they were.
  Json state() { return written_state(db(), 1); }
  // The access version is read from the database at the moment of the call, so a body built
  // earlier can go stale. The given members are copied last and may replace the two defaults.
  Json body(const std::string& id, Json members = Json::object()) {
    Json b = {{"liveRequired", true}, {"technicianAccessVersion", version(id)}};
    for (auto& [k, v] : members.items()) b[k] = v;
    return b;
  }
  // The update as its route runs it, in a locked section of its own: the reply payload, or the
  // refusal's kind and the body its reply would carry.
  struct Updated {
    // Empty means the update was accepted, and payload is then the reply. Otherwise payload is the
    // refusal's body, so a test has to look here before it reads payload.
    std::optional<RefusalKind> refused;
    Json payload;
  };
  // The body is sent exactly as given, with no fresh version put in. Tests of retries need that:
  // they keep one body and send it twice.
  static Updated apply(std::int64_t tenant, const std::string& tech, const std::string& id, Json sent) {
    Json payload;
    // A refusal leaves the locked section as an exception and is caught outside it, so the section
    // has ended before the result is looked at. The payload is assigned on success alone.
    const auto refused = tavek::testing::refusal_of([&] {
      payload = store::locked_section(
          [&](store::LockedConnection& c) { return tech_order_update(c, tenant, tech, id, sent); });
    });
    if (refused) return {refused->kind, refused->body()};
    return {std::nullopt, std::move(payload)};
  }
  // For a first attempt: the body gets the current version of the order. A retry must go through
  // apply with the saved body instead, or it would carry a newer version than the phone had.
  Updated update(const std::string& id, Json members = Json::object(), const std::string& tech = "t1") {
    return apply(1, tech, id, body(id, std::move(members)));
  }
  // The institution's save as its route runs it: the save in a locked section of its own, the alerts
  // after the release; the refusal's kind, none when it saved.
  std::optional<RefusalKind> save_document(Json data, const Json& base) {
    static const store::DocumentSaveFollowUp follow_up = document_save_follow_up();
    store::SaveOutcome out;
    const auto refused = tavek::testing::refusal_of([&] {
      // The save's outcome is carried out of the section in a variable, because publishing needs
      // it once the lock is released.
      out = store::locked_section([&](store::LockedConnection& c) {
        return store::save_client_data(c, 1, data, base, true, follow_up);
      });
    });
    // A refused save returns here, before any alert is published for a change that was not stored.
    if (refused) return refused->kind;
    store::publish_save_alerts(1, out, follow_up);
    return std::nullopt;
  }
  std::string stamp() const { return server::now_iso(); }
  Json error(const std::string& message) { return Json{{"error", message}}; }
};

// The length counts the whole data URL, not the image. The prefix has 22 characters, so png(30) is
// the prefix and eight letters A, and png(500001) is 500001 characters in all. A length under 22
// would cut the prefix itself.
std::string png(std::size_t chars) {
  std::string s = "data:image/png;base64,";
  s.resize(chars, 'A');
  return s;
}

// The clock moves between the steps, so a stamp that was wrongly renewed would differ from the
// first one. The order is read again after each update, since o is a copy and does not follow the
// database.
TEST_F(OrderUpdate, StatusUpdateStampsOnceAndKeepsWhatWasNotSent) {
  // 125 stored events: the update's comes first and 120 stay.
  Json data = store::load_normalized_data(db(), 1).data;
  for (int i = 0; i < 125; ++i)
    data["events"].push_back({{"at", "2025-06-01T00:00:00"}, {"text", std::to_string(i)}});
  store_doc(1, data);
  // Read after the events were stored, so the update's own write is the one step counted below.
  const std::int64_t revision = store::load_normalized_data(db(), 1).revision;

  const Updated r = update("W-45", {{"status", "progress"}, {"resultNotes", "  بدأت  "}});
  ASSERT_EQ(r.refused, std::nullopt) << json::spaced(r.payload);
  Json o = order("W-45");
  EXPECT_EQ(o["updatedAt"], kNowIso);
  EXPECT_EQ(o["technicianReportAt"], kNowIso);
  EXPECT_EQ(o["startAt"], kNowIso);
  EXPECT_EQ(o["resultNotes"], "بدأت");
  EXPECT_EQ(o["technicianReportBy"], "سالم");
  EXPECT_EQ(r.payload["revision"], revision + 1);
  EXPECT_EQ(r.payload["updatedAt"], kNowIso);

  const store::TenantDocument doc = store::load_normalized_data(db(), 1);
  ASSERT_EQ(doc.data["events"].size(), 120u);
  EXPECT_EQ(doc.data["events"][0], Json({{"at", kNowIso},
                                         {"text", "الفني سالم حدّث أمر العمل #W-45 إلى progress"},
                                         {"kind", "tech_order_update"},
                                         {"orderId", "W-45"},
                                         {"status", "progress"}}));
  // The event that was first before is now second, so the list runs from newest to oldest and the
  // cut takes entries off its end.
  EXPECT_EQ(doc.data["events"][1], data["events"][0]);
  const auto audit = db().query("SELECT actor,action,detail,at FROM audit WHERE tenant_id=1");
  // One update leaves one audit row, even though it changed status, notes and several stamps.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0], Json({{"actor", "technician:سالم"},
                            {"action", "tech_order_update"},
                            {"detail", "تحديث أمر العمل #W-45 إلى progress"},
                            {"at", kNowIso}}));
  // The reply's order is the technician's view of it, media included.
  const Json views = tech_orders_public(db(), 1, "t1", true).orders;
  const Json* view = nullptr;
  for (const Json& v : views)
    if (v["id"] == "W-45") view = &v;
  ASSERT_NE(view, nullptr);
  // The reply must equal what the order list would give the phone, or the two could drift apart
  // after an update. The third argument above is what brings the photos in.
  EXPECT_EQ(r.payload["order"], *view);
  EXPECT_TRUE(r.payload["order"].contains("photosBefore"));
  // A plain status update leaves this member out altogether; it is not sent as false.
  EXPECT_EQ(json::spaced(r.payload).find("\"reassignmentRequested\""), std::string::npos);

  // Done: startAt stays, completedAt is set, then kept when done is sent again.
  clock_.advance(60);
  // Sixty seconds past the first update, so the time of completion cannot be confused with
  // startAt.
  const std::string done_at = stamp();
  // No notes are sent here. Finishing needs a report, and the one stored by the first update is
  // enough.
  ASSERT_EQ(update("W-45", {{"status", "done"}}).refused, std::nullopt);
  o = order("W-45");
  EXPECT_EQ(o["startAt"], kNowIso);
  EXPECT_EQ(o["completedAt"], done_at);
  EXPECT_EQ(o["resultNotes"], "بدأت");
  clock_.advance(60);
  // No status is sent, so the order stays done. The clock has moved another minute, and
  // completedAt must still show the earlier time.
  ASSERT_EQ(update("W-45", {{"partsUsed", "سلك"}}).refused, std::nullopt);
  o = order("W-45");
  EXPECT_EQ(o["status"], "done");
  EXPECT_EQ(o["completedAt"], done_at);
  EXPECT_EQ(o["partsUsed"], "سلك");
  // Reopened: completedAt becomes null; null report and parts keep the stored texts.
  ASSERT_EQ(
      update("W-45", {{"status", "progress"}, {"resultNotes", nullptr}, {"partsUsed", nullptr}}).refused,
      std::nullopt);
  o = order("W-45");
  // Null and not an empty text, unlike a cleared signature time, which becomes "".
  EXPECT_TRUE(o["completedAt"].is_null());
  EXPECT_EQ(o["resultNotes"], "بدأت");
  EXPECT_EQ(o["partsUsed"], "سلك");
  EXPECT_EQ(o["startAt"], kNowIso);
}

// The cases run one after another on the same order, so an accepted one leaves its value for the
// next. That is why each round takes its own snapshot before it sends anything.
TEST_F(OrderUpdate, StatusAndCostTables) {
  const struct {
    const char* label;
    Json members;
    std::optional<RefusalKind> refused;
    Json stored_status;  // null: not looked at
  } statuses[] = {
      {"null", {{"status", nullptr}}, RefusalKind::Invalid, nullptr},
      {"empty", {{"status", ""}}, RefusalKind::Invalid, nullptr},
      {"cancelled", {{"status", "cancelled"}}, RefusalKind::Invalid, nullptr},
      {"absent keeps the stored one", Json::object(), std::nullopt, "progress"},
  };
  for (const auto& c : statuses) {
    const Json before = state();
    // An explicit null is refused while a missing member keeps the stored status, so the two must
    // not be treated alike.
    const Updated r = update("41", c.members);
    EXPECT_EQ(r.refused, c.refused) << c.label;
    if (c.refused) {
      EXPECT_EQ(r.payload, error("حالة أمر العمل غير مسموحة للفني")) << c.label;
      EXPECT_EQ(state(), before) << c.label;
    } else {
      EXPECT_EQ(order("41")["status"], c.stored_status) << c.label;
    }
  }

  const std::string bad = "تقدير التكلفة غير صحيح";
  // Zero and 1000000000 are both inside the range; -1 and 1000000000.01 are outside it.
  const std::string range = "تقدير التكلفة خارج النطاق المسموح";
  // Amounts are rounded to two places. As a double, 2.675 lies slightly below its decimal value
  // and gives 2.67; 0.125 is exact, and the tie goes to the even digit, 0.12. The amount -0.001
  // becomes zero and is accepted, though it is negative as sent. Texts are read like numbers after
  // trimming, and null or "" clears the estimate.
  const struct {
    Json sent;
    Json stored;       // when accepted
    std::string text;  // its stored text form
    // Empty marks an accepted case; the loop chooses its checks by this.
    std::string refusal;
  } costs[] = {
      {2.675, 2.67, "2.67", ""},
      {"2.675", 2.67, "2.67", ""},
      {0.125, 0.12, "0.12", ""},
      {" 0.125 ", 0.12, "0.12", ""},
      {100, 100.0, "100.0", ""},
      {1000000000, 1000000000.0, "1000000000.0", ""},
      {-0.001, 0.0, "0.0", ""},
      {"", "", "\"\"", ""},
      {nullptr, "", "\"\"", ""},
      {-1, nullptr, "", range},
      {1000000000.01, nullptr, "", range},
      {"abc", nullptr, "", bad},
      {true, nullptr, "", bad},
      {Json::array({1}), nullptr, "", bad},
      {Json::object({{"a", 1}}), nullptr, "", bad},
  };
  for (const auto& c : costs) {
    const Json before = state();
    const Updated r = update("41", {{"technicianEstimatedCost", c.sent}});
    // A refused cost must leave the order, events and audit untouched, so this branch compares the
    // snapshot and never looks at the stored amount.
    if (!c.refusal.empty()) {
      EXPECT_EQ(r.refused, RefusalKind::Invalid) << json::compact(c.sent);
      EXPECT_EQ(r.payload, error(c.refusal)) << json::compact(c.sent);
      EXPECT_EQ(state(), before) << json::compact(c.sent);
      continue;
    }
    ASSERT_EQ(r.refused, std::nullopt) << json::compact(c.sent) << json::spaced(r.payload);
    const Json stored = order("41")["technicianEstimatedCost"];
    EXPECT_EQ(stored, c.stored) << json::compact(c.sent);
    // Comparing values is not enough: -0.0 equals 0.0, and 100 may equal 100.0. The text shows
    // that whole amounts are stored as floating numbers and that the minus sign of a rounded zero
    // is gone.
    EXPECT_EQ(json::compact(stored), c.text) << json::compact(c.sent);
  }
}

// Each case breaks one rule of the update and expects that rule's own message. One bad image
// refuses the whole list: the valid PNG next to the GIF is not stored either.
TEST_F(OrderUpdate, MediaAndReportRefusalsWriteNothing) {
  const std::string gif = "data:image/gif;base64,R0lGODlh";
  const struct {
    const char* label;
    Json members;
    std::string message;
  } cases[] = {
      {"five photos",
       {{"photosBefore", Json::array({png(30), png(30), png(30), png(30), png(30)})}},
       "الحد الأقصى 4 صور لكل قسم"},
      {"a GIF after",
       {{"photosAfter", Json::array({png(30), gif})}},
       "صيغة الصورة غير صحيحة؛ المسموح PNG أو JPEG أو WEBP"},
      {"oversized signature", {{"customerSignature", png(500001)}}, "حجم توقيع العميل كبير جدًا"},
      {"done without report",
       {{"status", "done"}, {"resultNotes", "   "}},
       "اكتب تقرير التنفيذ قبل إنهاء أمر العمل"},
  };
  for (const auto& c : cases) {
    // The order carries over from case to case, and since every case is refused, each one starts
    // from the same stored state.
    const Json before = state();
    const Updated r = update("41", c.members);
    EXPECT_EQ(r.refused, RefusalKind::Invalid) << c.label;
    EXPECT_EQ(r.payload, error(c.message)) << c.label;
    EXPECT_EQ(state(), before) << c.label;
  }
}

// Four situations in turn: a new signature is stamped, the same one sent again keeps its time, an
// update without the member keeps both, and an empty text clears both.
TEST_F(OrderUpdate, SignatureTimeFollowsTheSignature) {
  const std::string sig = png(200);
  ASSERT_EQ(update("41", {{"customerSignature", sig}}).refused, std::nullopt);
  EXPECT_EQ(order("41")["customerSignedAt"], kNowIso);
  EXPECT_EQ(order("41")["customerSignature"], sig);
  // Five minutes later, so stamping the same signature again would show as a different time.
  clock_.advance(300);
  ASSERT_EQ(update("41", {{"customerSignature", sig}}).refused, std::nullopt);
  EXPECT_EQ(order("41")["customerSignedAt"], kNowIso);
  // A missing signature must not be read as an empty one, or any status update would wipe what the
  // customer signed.
  ASSERT_EQ(update("41", {{"status", "progress"}}).refused, std::nullopt);
  EXPECT_EQ(order("41")["customerSignature"], sig);
  EXPECT_EQ(order("41")["customerSignedAt"], kNowIso);
  ASSERT_EQ(update("41", {{"customerSignature", ""}}).refused, std::nullopt);
  EXPECT_EQ(order("41")["customerSignedAt"], "");
  EXPECT_EQ(order("41")["customerSignature"], "");
}

TEST_F(OrderUpdate, DonePreventiveOrderAdvancesItsPlanOnce) {
  // Reads the document anew on each call. A copy taken once would hide a second advance.
  const auto plan = [this] {
    return store::load_normalized_data(db(), 1).data["assets"][0]["maintenancePlans"][0];
  };
  ASSERT_EQ(update("41", {{"status", "done"}}).refused, std::nullopt);
  EXPECT_EQ(plan()["nextDate"], "2025-07-01");
  // The number 41, although the route's id is the text "41": the plan takes the id as the order
  // stores it.
  EXPECT_EQ(plan()["lastOrderId"], 41);
  EXPECT_EQ(plan()["lastCompletedAt"], kNowIso);
  // This stamp on the order remembers that its plan has been advanced. It survives reopening,
  // which is what the second half of the test relies on.
  EXPECT_EQ(order("41")["preventiveAdvancedAt"], kNowIso);
  // An hour passes so that a second completion would be visible in lastCompletedAt.
  clock_.advance(3600);
  // Reopening and finishing again is a true change of status, not a retry, and still must not move
  // the plan's next date a second time.
  ASSERT_EQ(update("41", {{"status", "progress"}}).refused, std::nullopt);
  ASSERT_EQ(update("41", {{"status", "done"}}).refused, std::nullopt);
  EXPECT_EQ(plan()["nextDate"], "2025-07-01");
  EXPECT_EQ(plan()["lastCompletedAt"], kNowIso);
}

// A request is a different action from a status update, although both arrive by the same call. The
// reason decides which one runs, by its length after trimming.
TEST_F(OrderUpdate, ReassignmentRequest) {
  Json before = state();
  // Two letters remain after trimming, which is too short for a reason. The update is refused as a
  // whole; it does not fall back to the status that was sent along.
  Updated r = update("41", {{"reassignmentRequestReason", " لا "}, {"status", "done"}});
  EXPECT_EQ(r.refused, RefusalKind::Invalid);
  EXPECT_EQ(r.payload, error("اكتب سبب طلب إعادة الإسناد"));
  EXPECT_EQ(state(), before);

  // Blanks only: a status update.
  r = update("41", {{"reassignmentRequestReason", "   "}, {"partsUsed", "مروحة"}});
  ASSERT_EQ(r.refused, std::nullopt);
  EXPECT_FALSE(r.payload.contains("reassignmentRequested"));
  EXPECT_EQ(order("41")["partsUsed"], "مروحة");

  // 60 history entries stored: the request comes first and 60 stay.
  Json data = store::load_normalized_data(db(), 1).data;
  for (int i = 0; i < 60; ++i)
    data["orders"][0]["assignmentHistory"].push_back({{"action", "assign"}, {"n", i}});
  store_doc(1, data);
  const std::string old_version = version("41");
  const std::string reason = std::string(600, 'x');
  // Kept in a variable because the same body, with the version it was built on, is sent again at
  // the end.
  const Json sent = body(
      "41",
      {{"reassignmentRequestReason", reason}, {"status", "done"}, {"clientOperationId", "op-reassign-01"}});
  r = apply(1, "t1", "41", sent);
  ASSERT_EQ(r.refused, std::nullopt) << json::spaced(r.payload);
  // The reason is cut from 600 to 500 characters, and the same cut text has to appear in the
  // order, its history, the event and the audit.
  const std::string kept(500, 'x');
  const Json o = order("41");
  // The body also asked for done. A request leaves the status alone, so an order cannot be
  // finished and handed back in one step.
  EXPECT_EQ(o["status"], "progress");
  EXPECT_EQ(o["reassignmentRequest"], Json({{"status", "pending"},
                                            {"reason", kept},
                                            {"requestedAt", kNowIso},
                                            {"requestedByTechId", "t1"},
                                            {"requestedBy", "سالم"}}));
  EXPECT_EQ(o["technicianAccessChangedAt"], kNowIso);
  EXPECT_EQ(o["updatedAt"], kNowIso);
  ASSERT_EQ(o["assignmentHistory"].size(), 60u);
  EXPECT_EQ(o["assignmentHistory"][0], Json({{"at", kNowIso},
                                             {"action", "request_reassign"},
                                             {"techId", "t1"},
                                             {"techName", "سالم"},
                                             {"reason", kept}}));
  // The request takes index 0 and the old entries n = 0 to 58 fill 1 to 59. The entry with n = 59
  // falls off the end.
  EXPECT_EQ(o["assignmentHistory"][59]["n"], 58);
  const Json event = store::load_normalized_data(db(), 1).data["events"][0];
  EXPECT_EQ(event, Json({{"at", kNowIso},
                         {"text", "الفني سالم طلب إعادة إسناد أمر العمل #41: " + kept},
                         {"kind", "tech_reassignment_request"},
                         {"orderId", 41}}));
  EXPECT_EQ(db().query_one("SELECT detail FROM audit WHERE action='tech_reassignment_request'")->at("detail"),
            "طلب إعادة إسناد أمر العمل #41: " + kept);
  EXPECT_EQ(r.payload["reassignmentRequested"], true);
  // The request changes the access version and the reply carries the new one. A phone that keeps
  // its old version is refused from here on.
  EXPECT_NE(r.payload["order"]["technicianAccessVersion"], old_version);
  EXPECT_EQ(r.payload["order"]["technicianAccessVersion"], version("41"));
  EXPECT_EQ(r.payload["order"]["technicianAccessState"], "reassignment_pending");

  // The same operation again, on the version the phone had: the request changed it.
  before = state();
  // The access check runs before the operation id is looked up, so the stored reply is not given
  // out here, though the id was applied before.
  r = apply(1, "t1", "41", sent);
  EXPECT_EQ(r.refused, RefusalKind::Conflict);
  EXPECT_EQ(r.payload, Json({{"error", "تغير إسناد أمر العمل منذ فتحه؛ تم إيقاف الإجراء لحماية السجل"},
                             {"refreshRequired", true},
                             {"accessState", "withdrawn"}}));
  EXPECT_EQ(state(), before);
}

TEST_F(OrderUpdate, ReplayedOperationGetsTheFirstReplyAndChangesNothing) {
  // A status update leaves the access version as it was, so this very body passes the access check
  // again when it is replayed.
  const Json first_body =
      body("41", {{"status", "done"}, {"resultNotes", "تم"}, {"clientOperationId", "op-replay-0001"}});
  const Updated first = apply(1, "t1", "41", first_body);
  ASSERT_EQ(first.refused, std::nullopt);
  const Json row = *db().query_one("SELECT * FROM technician_offline_operations WHERE tenant_id=1");
  EXPECT_EQ(row["tech_id"], "t1");
  EXPECT_EQ(row["order_id"], "41");
  EXPECT_EQ(row["applied_at"], kNowIso);
  // The reply is stored as text along with the operation, so a retry can return it without working
  // it out from a document that may have moved on.
  EXPECT_EQ(row["response_json"], json::compact(first.payload));

  clock_.advance(10);
  const Json before = state();
  Json second_body = first_body;
  // The retry differs in content but has the same id. The id alone decides that it is a repeat, so
  // neither the new status nor the new notes are applied.
  second_body["status"] = "progress";
  second_body["resultNotes"] = "مختلف";
  const Updated second = apply(1, "t1", "41", second_body);
  EXPECT_EQ(second.refused, std::nullopt);
  // The texts are compared, so the stored reply must also keep its member order through being
  // stored and parsed.
  EXPECT_EQ(json::spaced(second.payload), json::spaced(first.payload));
  EXPECT_EQ(state(), before);

  // A stored reply that is empty reads as {}, one that does not parse as {"ok": true}.
  for (const auto& [stored, reply] : {std::pair<const char*, Json>{"", Json::object()},
                                      std::pair<const char*, Json>{"{broken", Json{{"ok", true}}}}) {
    db().execute("UPDATE technician_offline_operations SET response_json=?", Json::array({stored}));
    // The change has to be committed before apply opens its locked section and reads the row.
    db().commit();
    // A damaged stored reply must not make the operation run again: the phone gets a plain answer
    // and the order is left alone.
    EXPECT_EQ(apply(1, "t1", "41", second_body).payload, reply) << stored;
  }
}

TEST_F(OrderUpdate, OperationIdsOfOthersAndThePurge) {
  // t2's operation id is no repeat for t1: applied, and t2's row stays as it was.
  ASSERT_EQ(update("42", {{"clientOperationId", "op-shared-0001"}}, "t2").refused, std::nullopt);
  // A copy of the whole row, so that a change of owner, time or reply by t1's update would show
  // below.
  const Json t2_row =
      *db().query_one("SELECT * FROM technician_offline_operations WHERE operation_id='op-shared-0001'");
  const Updated mine = update("41", {{"clientOperationId", "op-shared-0001"}, {"partsUsed", "مضخة"}});
  ASSERT_EQ(mine.refused, std::nullopt);
  EXPECT_EQ(order("41")["partsUsed"], "مضخة");
  EXPECT_EQ(
      *db().query_one("SELECT * FROM technician_offline_operations WHERE operation_id='op-shared-0001'"),
      t2_row);
  // The update of t1 was applied without a row of its own: the id was already taken by t2, and the
  // table still has one row.
  EXPECT_EQ(db().query("SELECT 1 FROM technician_offline_operations").size(), 1u);

  // An id of 96 allowed characters is kept whole; a longer one, whose first 96 characters are that
  // id, is no repeat of it: refused, nothing applied.
  ASSERT_EQ(update("41", {{"clientOperationId", std::string(96, 'k')}}).refused, std::nullopt);
  EXPECT_TRUE(db().query_one("SELECT 1 FROM technician_offline_operations WHERE operation_id=?",
                             Json::array({std::string(96, 'k')})));
  // If long ids were cut to 96 characters, this one would match the stored id and the phone would
  // get the reply of another operation. The parts sent with it must not be stored either.
  const Updated longer = update("41", {{"clientOperationId", std::string(120, 'k')}, {"partsUsed", "صمام"}});
  EXPECT_EQ(longer.refused, RefusalKind::Invalid);
  EXPECT_EQ(longer.payload, error("معرف عملية المزامنة غير صالح"));
  EXPECT_EQ(order("41")["partsUsed"], "مضخة");

  // Rows of 45 days and one second ago go with the next status update with an id; exactly 45 days
  // ago and another tenant's stay; a reassignment and an update without id purge nothing.
  const auto add_row = [this](std::int64_t tenant, const std::string& id, const std::string& at) {
    db().execute(
        "INSERT INTO "
        "technician_offline_operations(tenant_id,operation_id,tech_id,order_id,applied_at,response_json) "
        "VALUES(?,?,'t1','41',?,'{}')",
        Json::array({tenant, id, at}));
    db().commit();
  };
  // The cutoff is 2025-04-26T14:05:09 and rows are removed when they are strictly earlier. The
  // first row is one second before it and goes; the second is equal to it and stays. The third is
  // far older but belongs to tenant 2.
  add_row(1, "old-op-00001", "2025-04-26T14:05:08");
  add_row(1, "edge-op-0001", "2025-04-26T14:05:09");
  add_row(2, "other-op-001", "2025-01-01T00:00:00");
  // Sorting by tenant and then by id gives a fixed order, so a whole list can be compared at once.
  const auto ids = [this] {
    std::vector<std::string> out;
    for (const store::Row& r :
         db().query("SELECT operation_id FROM technician_offline_operations ORDER BY tenant_id,operation_id"))
      out.push_back(r["operation_id"]);
    return out;
  };
  const std::vector<std::string> all = ids();
  ASSERT_EQ(update("41", {{"partsUsed", "بدون معرف"}}).refused, std::nullopt);
  ASSERT_EQ(
      update("W-45", {{"reassignmentRequestReason", "أحتاج مساعدة"}, {"clientOperationId", "op-reassign-9"}})
          .refused,
      std::nullopt);
  std::vector<std::string> expected = all;
  // Tenant 1's ids sort as edge-op-0001, the 96 letters k, old-op-00001 and op-shared-0001. The
  // new id falls after the third, hence the offset of 3, and tenant 2's row remains last.
  expected.insert(expected.begin() + 3, "op-reassign-9");
  EXPECT_EQ(ids(), expected);
  // The request had an id and added a row, yet the outdated row is still there. The next update is
  // the one that removes it.
  EXPECT_TRUE(
      db().query_one("SELECT 1 FROM technician_offline_operations WHERE operation_id='old-op-00001'"));
  ASSERT_EQ(update("41", {{"clientOperationId", "op-purge-0001"}}).refused, std::nullopt);
  EXPECT_FALSE(
      db().query_one("SELECT 1 FROM technician_offline_operations WHERE operation_id='old-op-00001'"));
  EXPECT_TRUE(
      db().query_one("SELECT 1 FROM technician_offline_operations WHERE operation_id='edge-op-0001'"));
  EXPECT_TRUE(
      db().query_one("SELECT 1 FROM technician_offline_operations WHERE operation_id='other-op-001'"));
  // Ties the literal times above to the function that works out the limit under the test clock.
  EXPECT_EQ(detail::operation_purge_cutoff(), "2025-04-26T14:05:09");
}

// Two writers share one document. The revision protects the institution's save against a change it
// has not seen, and the access version protects the technician's retry against a changed
// assignment.
TEST_F(OrderUpdate, InterleavedWithTheInstitutionsSave) {
  // Taken before the technician's update, so its revision is one behind by the time of the first
  // save.
  const store::TenantDocument read = store::load_normalized_data(db(), 1);
  const Json sent = body("41", {{"resultNotes", "تقرير الفني"}, {"clientOperationId", "op-office-0001"}});
  const Updated first = apply(1, "t1", "41", sent);
  ASSERT_EQ(first.refused, std::nullopt);

  // A save on the revision read before the update is refused; the technician's report stays.
  Json stale = read.data;
  stale["orders"][0]["resultNotes"] = "نسخة المكتب";
  EXPECT_EQ(save_document(stale, read.revision), RefusalKind::Conflict);
  EXPECT_EQ(order("41")["resultNotes"], "تقرير الفني");

  // A save changing another order: the retry gets the stored reply and writes nothing.
  Json current = store::load_normalized_data(db(), 1).data;
  current["orders"][1]["notes"] = "ملاحظة";
  // The revision in the technician's reply is the current one, so a save based on it goes through.
  ASSERT_EQ(save_document(current, first.payload["revision"]), std::nullopt);
  Json before = state();
  const Updated retry = apply(1, "t1", "41", sent);
  EXPECT_EQ(retry.refused, std::nullopt);
  // The document has a newer revision by now, but the retry still gets the first reply word for
  // word, with the revision it had then.
  EXPECT_EQ(json::spaced(retry.payload), json::spaced(first.payload));
  EXPECT_EQ(state(), before);

  // A save giving the order to another technician: the retry is withdrawn.
  const store::TenantDocument now = store::load_normalized_data(db(), 1);
  current = now.data;
  // The first order is 41. Moving it to t2 is what makes the version in the saved body outdated.
  current["orders"][0]["techId"] = "t2";
  ASSERT_EQ(save_document(current, now.revision), std::nullopt);
  before = state();
  const Updated withdrawn = apply(1, "t1", "41", sent);
  // The id has a stored reply, as the retry above showed, but losing the order comes first: the
  // former technician is refused and gets no order data.
  EXPECT_EQ(withdrawn.refused, RefusalKind::Conflict);
  EXPECT_EQ(withdrawn.payload["accessState"], "withdrawn");
  EXPECT_EQ(state(), before);
}

TEST_F(OrderUpdate, BodyThatIsNotAnObjectIsABadRequest) {
  // Calls apply directly, since update would build an object around the members. The array is
  // refused before any member, such as the version, is read from it.
  const Updated r = apply(1, "t1", "41", Json::array({1}));
  EXPECT_EQ(r.refused, RefusalKind::Invalid);
  EXPECT_EQ(r.payload, Json({{"error", "صيغة JSON غير صحيحة"}}));
}

}  // namespace
}  // namespace tavek::technicians
