// The work-order assignment actions through the whole handler in memory: refusals in their order,
// one success per action compared whole, the text forms of actions, reasons and ids, the caps, and
// what happens after the commit.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "server/config.h"
#include "server/network/network_settings.h"
#include "server/security/process_lock.h"
#include "server/store/open_connection.h"
#include "tests/http/assignment_world.h"

namespace tavek::http {
namespace {

using testing::AssignmentWorld;

// Expected JSON with "@AT" standing for the action time.
Json at_time(std::string text, const std::string& at) {
  // The search resumes at the start of the text just put in, so `at` must not contain "@AT" itself
  // or the loop would never end. A time string has no such mark, so each round moves on to the
  // next one.
  for (std::size_t p = text.find("@AT"); p != std::string::npos; p = text.find("@AT", p))
    text.replace(p, 3, at);
  return json::parse(text);
}

class AssignmentAction : public AssignmentWorld {};

// The cases rely on requests with two faults to fix the order of the checks. An unknown action on
// the missing order "nope" must give 400 and not 404, and a disabled target on the cancelled O3
// must give 409 and not 400. Swapping two checks in the handler changes the message one of these
// cases expects.
TEST_F(AssignmentAction, RefusalsInOrderWriteAndPublishNothing) {
  // Opened before the footprint is taken, so that nothing the session itself may store is counted
  // as a change made by a refusal.
  const std::string gone = client_session(99);
  struct Case {
    const char* name;
    // The order id as it stands in the path, so it is text even for an order whose stored id is a
    // number, such as "15".
    std::string order;
    Json body;
    int status;
    std::string error;
    // Has a default so that the other cases can leave it out; only the case that sends the session
    // of tenant 99 sets it.
    bool gone_tenant = false;
  } cases[] = {
      {"unknown action on a missing order",
       "nope",
       {{"action", "promote"}, {"reason", "سبب واضح"}},
       400,
       "إجراء الإسناد غير صحيح"},
      {"no action", "O1", {{"reason", "سبب واضح"}}, 400, "إجراء الإسناد غير صحيح"},
      {"unknown action before a short reason",
       "O1",
       {{"action", "drop"}, {"reason", "x"}},
       400,
       "إجراء الإسناد غير صحيح"},
      {"two letters with spaces",
       "O1",
       {{"action", "withdraw"}, {"reason", "  اب  "}},
       400,
       "اكتب سببًا واضحًا لهذا الإجراء"},
      {"tenant row gone",
       "O1",
       {{"action", "withdraw"}, {"reason", "سبب واضح"}},
       404,
       "المؤسسة غير موجودة",
       true},
      {"missing order", "nope", {{"action", "withdraw"}, {"reason", "سبب واضح"}}, 404, "أمر العمل غير موجود"},
      {"cancel of a cancelled order",
       "O3",
       {{"action", "cancel"}, {"reason", "سبب واضح"}},
       409,
       "أمر العمل ملغي ومحفوظ في السجل"},
      {"cancelled before a disabled target",
       "O3",
       {{"action", "reassign"}, {"reason", "سبب واضح"}, {"toTechId", "t4"}},
       409,
       "أمر العمل ملغي ومحفوظ في السجل"},
      {"reject without a request",
       "O1",
       {{"action", "reject_request"}, {"reason", "سبب واضح"}},
       409,
       "لا يوجد طلب إعادة إسناد معلّق لهذا الأمر"},
      {"reject a rejected request",
       "O8",
       {{"action", "reject_request"}, {"reason", "سبب واضح"}},
       409,
       "لا يوجد طلب إعادة إسناد معلّق لهذا الأمر"},
      {"withdraw unassigned",
       "O2",
       {{"action", "withdraw"}, {"reason", "سبب واضح"}},
       409,
       "أمر العمل غير مسند إلى فني حاليًا"},
      {"withdraw with techId \"\"",
       "O7",
       {{"action", "withdraw"}, {"reason", "سبب واضح"}},
       409,
       "أمر العمل غير مسند إلى فني حاليًا"},
      {"disabled target",
       "O1",
       {{"action", "reassign"}, {"reason", "سبب واضح"}, {"toTechId", "t4"}},
       400,
       "اختر فنيًا جديدًا نشطًا"},
      {"no toTechId", "O1", {{"action", "reassign"}, {"reason", "سبب واضح"}}, 400, "اختر فنيًا جديدًا نشطًا"},
      {"null toTechId",
       "O1",
       {{"action", "reassign"}, {"reason", "سبب واضح"}, {"toTechId", nullptr}},
       400,
       "اختر فنيًا جديدًا نشطًا"},
      {"current technician",
       "O1",
       {{"action", "reassign"}, {"reason", "سبب واضح"}, {"toTechId", "t1"}},
       409,
       "اختر فنيًا مختلفًا عن الفني الحالي"},
      {"current technician by number",
       "15",
       {{"action", "reassign"}, {"reason", "سبب واضح"}, {"toTechId", 12}},
       409,
       "اختر فنيًا مختلفًا عن الفني الحالي"},
  };
  // One snapshot serves all the cases, because none of them may change it. A refusal that did
  // write would also fail the cases after it, so look at the first name reported.
  const std::string before = footprint();
  for (const Case& c : cases) {
    const std::string saved = token_;
    if (c.gone_tenant) token_ = gone;
    Reply r = act(c.order, c.body);
    // Put back before the checks, so the next case runs with the usual session again.
    token_ = saved;
    EXPECT_EQ(r.status(), c.status) << c.name;
    // Compared as whole text: an extra member beside "error" fails just as a wrong message does.
    EXPECT_EQ(r.body(), json::spaced(Json{{"error", c.error}})) << c.name;
    EXPECT_EQ(footprint(), before) << c.name;
  }
  // Checked once after the loop, since nothing clears the record between the cases: a single alert
  // from any refusal would show here.
  EXPECT_TRUE(published().empty());
  // Without a session nothing is looked at.
  token_.clear();
  // Has to stay last, because the token is cleared above and not put back.
  EXPECT_EQ(act("O1", {{"action", "withdraw"}, {"reason", "سبب واضح"}}).status(), 401);
}

TEST_F(AssignmentAction, EachActionChangesTheOrderTheHistoryAndTheLog) {
  // Read once and then expected to the letter in each case, so this works only while the clock
  // gives the same time from here to the last request.
  const std::string at = server::now_iso();
  struct Case {
    const char* name;
    std::string order;
    Json body;
    // The comparison is made on the printed text, so the place of a member counts as well as its
    // value. That is why "updatedAt" comes before "cancelledAt" for O1 but last for O2.
    std::string expected_order;  // whole, in member order
    std::string event_text;
    // Each line holds the tenant, the technician, the order id as JSON and the kind, in the order
    // of sending. A reassign of O4 from t1 to 12 tells the old technician first and then the new
    // one; O2 has no old technician, so one line is left, and cancelling it tells nobody.
    std::vector<std::string> alerts;
  } cases[] = {
      {"reassign of an unassigned order",
       "O2",
       {{"action", "reassign"}, {"reason", "توزيع جديد"}, {"toTechId", "t2"}},
       R"({"id": "O2", "status": "new", "techId": "t2", "reassignedAt": "@AT", "lastAssignmentChangeAt": "@AT",
           "assignmentHistory": [{"at": "@AT", "action": "reassign", "fromTechId": null, "fromTechName": "",
             "toTechId": "t2", "toTechName": "خالد", "reason": "توزيع جديد", "by": "tenant"}],
           "technicianAccessChangedAt": "@AT", "updatedAt": "@AT"})",
       "تم إعادة إسناد أمر العمل #O2 من غير معين إلى خالد — السبب: توزيع جديد",
       {"1 t2 \"O2\" reassigned"}},
      {"withdraw with a pending request",
       "O4",
       {{"action", "withdraw"}, {"reason", "الفني مسافر"}},
       R"({"id": "O4", "techId": null, "status": "progress",
           "reassignmentRequest": {"status": "resolved", "reason": "سفر", "requestedAt": "2026-01-01T09:00:00",
             "resolvedAt": "@AT", "resolutionAction": "withdraw", "resolutionReason": "الفني مسافر"},
           "lastAssignmentChangeAt": "@AT",
           "assignmentHistory": [{"at": "@AT", "action": "withdraw", "fromTechId": "t1", "fromTechName": "سالم",
             "toTechId": null, "reason": "الفني مسافر", "by": "tenant"}],
           "technicianAccessChangedAt": "@AT", "updatedAt": "@AT"})",
       "تم سحب أمر العمل #O4 من الفني سالم — السبب: الفني مسافر",
       {"1 t1 \"O4\" unassigned"}},
      {"reassign with a pending request",
       "O4",
       {{"action", "reassign"}, {"reason", "طلب الفني"}, {"toTechId", "12"}},
       R"({"id": "O4", "techId": 12, "status": "progress",
           "reassignmentRequest": {"status": "approved", "reason": "سفر", "requestedAt": "2026-01-01T09:00:00",
             "resolvedAt": "@AT", "resolutionAction": "reassign", "resolutionReason": "طلب الفني"},
           "reassignedAt": "@AT", "lastAssignmentChangeAt": "@AT",
           "assignmentHistory": [{"at": "@AT", "action": "reassign", "fromTechId": "t1", "fromTechName": "سالم",
             "toTechId": 12, "toTechName": "ماجد", "reason": "طلب الفني", "by": "tenant"}],
           "technicianAccessChangedAt": "@AT", "updatedAt": "@AT"})",
       "تم إعادة إسناد أمر العمل #O4 من سالم إلى ماجد — السبب: طلب الفني",
       {"1 t1 \"O4\" unassigned", "1 12 \"O4\" reassigned"}},
      {"reject_request",
       "O4",
       {{"action", "reject_request"}, {"reason", "العمل مستمر"}},
       R"({"id": "O4", "techId": "t1", "status": "progress",
           "reassignmentRequest": {"status": "rejected", "reason": "سفر", "requestedAt": "2026-01-01T09:00:00",
             "resolvedAt": "@AT", "resolutionAction": "reject_request", "resolutionReason": "العمل مستمر"},
           "technicianAccessChangedAt": "@AT",
           "assignmentHistory": [{"at": "@AT", "action": "reject_reassign", "fromTechId": "t1",
             "fromTechName": "سالم", "toTechId": "t1", "reason": "العمل مستمر", "by": "tenant"}],
           "updatedAt": "@AT"})",
       "تم رفض طلب إعادة إسناد أمر العمل #O4 للفني سالم — السبب: العمل مستمر",
       {"1 t1 \"O4\" reassignment_rejected"}},
      {"cancel of an unassigned order",
       "O2",
       {{"action", "cancel"}, {"reason", "طلب العميل"}},
       R"({"id": "O2", "status": "cancelled", "cancelledAt": "@AT", "cancelledReason": "طلب العميل",
           "cancelledBy": "tenant", "lastAssignmentChangeAt": "@AT",
           "assignmentHistory": [{"at": "@AT", "action": "cancel", "fromTechId": null, "fromTechName": "",
             "toTechId": null, "reason": "طلب العميل", "by": "tenant"}],
           "technicianAccessChangedAt": "@AT", "updatedAt": "@AT"})",
       "تم إلغاء أمر العمل #O2 — السبب: طلب العميل",
       {}},
      {"cancel of an assigned order",
       "O1",
       {{"action", "cancel"}, {"reason", "طلب العميل"}},
       R"({"id": "O1", "techId": "t1", "status": "cancelled", "updatedAt": "@AT", "cancelledAt": "@AT",
           "cancelledReason": "طلب العميل", "cancelledBy": "tenant", "lastAssignmentChangeAt": "@AT",
           "assignmentHistory": [{"at": "@AT", "action": "cancel", "fromTechId": "t1", "fromTechName": "سالم",
             "toTechId": "t1", "reason": "طلب العميل", "by": "tenant"}],
           "technicianAccessChangedAt": "@AT"})",
       "تم إلغاء أمر العمل #O1 — السبب: طلب العميل",
       {"1 t1 \"O1\" cancelled"}},
  };
  for (const Case& c : cases) {
    // The cases use O1, O2 and O4 more than once, so each starts from a fresh document; otherwise
    // the request settled by one case would no longer be pending for the next.
    store_doc(base_doc());
    published_.clear();
    // Read after the document is stored again, so that only the step made by the action is
    // measured.
    const std::int64_t revision = stored().revision;
    // The log is measured by its growth, because rows from earlier cases are still in it.
    const std::size_t audits = audit_rows().size();
    Reply r = act(c.order, c.body);
    // Stops the test here on failure, since the checks below would only report an order that was
    // never changed.
    ASSERT_EQ(r.status(), 200) << c.name << r.body();
    const store::TenantDocument after = stored();
    const Json expected = at_time(c.expected_order, at);
    EXPECT_EQ(json::spaced(stored_order(c.order)), json::spaced(expected)) << c.name;
    const Json event = {{"at", at},
                        {"text", c.event_text},
                        {"kind", "order_assignment_change"},
                        {"orderId", c.order},
                        {"action", c.body["action"]}};
    // The new event goes in front and the one already in the document moves to index 1. The size
    // must hold before both are indexed.
    ASSERT_EQ(after.data["events"].size(), 2u) << c.name;
    EXPECT_EQ(json::spaced(after.data["events"][0]), json::spaced(event)) << c.name;
    EXPECT_EQ(after.data["events"][1]["text"], "حدث سابق") << c.name;
    // This checks the test's own data: the separator typed in the expected text must be the long
    // dash U+2014 and not a hyphen that looks like it.
    EXPECT_NE(c.event_text.find("\u2014"), std::string::npos);
    EXPECT_EQ(after.revision, revision + 1) << c.name;
    const std::vector<std::string> log = audit_rows();
    ASSERT_EQ(log.size(), audits + 1) << c.name;
    // The log row repeats the text of the event word for word, behind the actor, the action and
    // the tenant number.
    EXPECT_EQ(log.back(), "tenant order_assignment_change 1 " + c.event_text) << c.name;
    // The reply must carry the same order as the one stored, along with the new revision, so a
    // client can go on from it without reading again.
    const Json reply = {{"ok", true},
                        {"order", expected},
                        {"revision", revision + 1},
                        {"updatedAt", after.updated_at},
                        {"action", c.body["action"]}};
    EXPECT_EQ(r.body(), json::spaced(reply)) << c.name;
    EXPECT_EQ(published(), c.alerts) << c.name;
  }
}

TEST_F(AssignmentAction, TextFormsOfActionsReasonsAndIds) {
  // Capitals and spaces around the action.
  Reply shouted = act("O1", {{"action", " WITHDRAW "}, {"reason", "سبب واضح"}});
  ASSERT_EQ(shouted.status(), 200) << shouted.body();
  // The reply gives the action in its cleaned form, not as it was sent.
  EXPECT_EQ(reply_json(shouted)["action"], "withdraw");

  // A reason is trimmed, then cut to 500 code points without splitting a letter.
  std::string long_reason;
  // Each letter takes two bytes in UTF-8, so the 700 letters are 1400 bytes and the 500 kept are
  // 1000. A cut counted in bytes would keep only 250 letters.
  for (int i = 0; i < 700; ++i) long_reason += "ع";
  // The wide space U+3000 has to be trimmed like a plain one, and before the cut: cutting first
  // would spend two of the 500 places on the leading spaces and keep 498 letters.
  ASSERT_EQ(act("O2", {{"action", "cancel"}, {"reason", "\u3000 " + long_reason + " "}}).status(), 200);
  const std::string kept = text::cut(long_reason, 500);
  EXPECT_EQ(stored_order("O2")["assignmentHistory"][0]["reason"], kept);
  EXPECT_EQ(stored_order("O2")["cancelledReason"], kept);
  // The event ends with the shortened reason, so the long text does not get in by this way either.
  EXPECT_TRUE(text::ends_with(stored().data["events"][0]["text"].get<std::string>(), "السبب: " + kept));

  // A technician who left the list: the texts say "الحالي", the alert still goes to the stored id.
  published_.clear();
  ASSERT_EQ(act("O6", {{"action", "withdraw"}, {"reason", "لم يعد يعمل"}}).status(), 200);
  EXPECT_EQ(stored_order("O6")["assignmentHistory"][0]["fromTechName"], "");
  EXPECT_EQ(stored().data["events"][0]["text"], "تم سحب أمر العمل #O6 من الفني الحالي — السبب: لم يعد يعمل");
  EXPECT_EQ(published(), (std::vector<std::string>{"1 t9 \"O6\" unassigned"}));

  // The number 12 and the text "12" are one id, both ways.
  Json doc = base_doc();
  doc["techs"].push_back({{"id", "30"}, {"name", "نصي"}});
  doc["orders"].push_back({{"id", 40}, {"techId", 12}});
  store_doc(doc);
  published_.clear();
  ASSERT_EQ(act("15", {{"action", "reassign"}, {"reason", "سبب واضح"}, {"toTechId", 30}}).status(), 200);
  // The number 30 was sent, but the order takes the id in the form the technician list holds, here
  // the text "30".
  EXPECT_EQ(stored_order("15")["techId"], "30");
  ASSERT_EQ(act("40", {{"action", "reassign"}, {"reason", "سبب واضح"}, {"toTechId", "t1"}}).status(), 200);
  // The record is not cleared between the two requests, so it holds both pairs. The order ids 15
  // and 40 print without quotes because they are stored as numbers, although the path carried them
  // as text.
  EXPECT_EQ(published(), (std::vector<std::string>{"1 12 15 unassigned", "1 30 15 reassigned",
                                                   "1 12 40 unassigned", "1 t1 40 reassigned"}));
  EXPECT_EQ(stored().data["events"][0]["orderId"], 40);

  // A path id longer than 80 characters names no order, not even the one whose id is its first 80;
  // an id of exactly 80 still names its order.
  Json wide = base_doc();
  const std::string id80(80, 'K');
  wide["orders"].push_back({{"id", id80}, {"techId", "t1"}});
  store_doc(wide);
  const std::int64_t revision = stored().revision;
  // The two lengths are 81, one past the limit, and 60000. If the id were cut to 80 characters
  // before the lookup, both would find the order made above and withdraw it.
  for (const std::string& longer : {id80 + "Z", id80 + std::string(59920, 'Z')}) {
    Reply r = act(longer, {{"action", "withdraw"}, {"reason", "سبب واضح"}});
    EXPECT_EQ(r.status(), 404) << r.body();
    EXPECT_EQ(reply_json(r)["error"], "أمر العمل غير موجود");
  }
  EXPECT_EQ(stored_order(id80)["techId"], "t1");
  // An unchanged revision shows that the refused requests did not write the document at all.
  EXPECT_EQ(stored().revision, revision);
  Reply r = act(id80, {{"action", "withdraw"}, {"reason", "سبب واضح"}});
  ASSERT_EQ(r.status(), 200) << r.body();
  EXPECT_TRUE(stored_order(id80)["techId"].is_null());
}

TEST_F(AssignmentAction, HistoryAndEventsKeepTheirCaps) {
  Json doc = base_doc();
  Json history = Json::array();
  // The entries are numbered from 0 at the front, where the newest belongs, up to 59 for the
  // oldest. The numbers later show which one was dropped.
  for (int i = 0; i < 60; ++i) history.push_back({{"n", i}});
  doc["orders"][0]["assignmentHistory"] = history;
  // A value of the wrong type, to show that the action still succeeds and starts a new list.
  doc["orders"][1]["assignmentHistory"] = "not a list";
  Json events = Json::array();
  for (int i = 0; i < 120; ++i)
    events.push_back({{"at", "2026-01-01T00:00:00"}, {"text", std::to_string(i)}});
  doc["events"] = events;
  store_doc(doc);

  ASSERT_EQ(act("O1", {{"action", "withdraw"}, {"reason", "سبب واضح"}}).status(), 200);
  const Json kept = stored_order("O1")["assignmentHistory"];
  // The list was already at 60, so the new entry pushes the others back by one: 0 moves to index
  // 1, 58 to index 59, and 59 falls off the end.
  ASSERT_EQ(kept.size(), 60u);
  EXPECT_EQ(kept[0]["action"], "withdraw");
  EXPECT_EQ(kept[1]["n"], 0);
  EXPECT_EQ(kept[59]["n"], 58);
  const Json stored_events = stored().data["events"];
  ASSERT_EQ(stored_events.size(), 120u);
  EXPECT_EQ(stored_events[0]["kind"], "order_assignment_change");
  // The events follow the same rule with a cap of 120: "118" is now last and "119" is gone.
  EXPECT_EQ(stored_events[119]["text"], "118");

  ASSERT_EQ(act("O2", {{"action", "cancel"}, {"reason", "سبب واضح"}}).status(), 200);
  const Json fresh = stored_order("O2")["assignmentHistory"];
  ASSERT_TRUE(fresh.is_array());
  // Only the new entry is there; the text that stood in its place is not carried over.
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]["action"], "cancel");
}

TEST_F(AssignmentAction, AlertsArePublishedAfterTheCommitAndTheRelease) {
  const std::int64_t revision = stored().revision;
  std::vector<std::string> seen;
  // The function holds references to variables of this test, so it must not be called once the
  // test body has returned.
  technicians::assignment_alert_publisher() = [&](std::int64_t, const Json& tech, const Json&,
                                                  std::string_view kind) {
    bool lock_free = false;
    std::int64_t read = 0;
    // The lock is tried from a second thread, because a try by the publishing thread could not
    // tell reliably whether that same thread still holds it.
    std::thread other([&] {
      lock_free = security::process_lock().try_lock();
      if (lock_free) security::process_lock().unlock();
      read = stored().revision;
    });
    // The join comes before the two results are read, so the threads never touch them at the same
    // time.
    other.join();
    seen.push_back(tech.get<std::string>() + " " + std::string(kind) + " " + (lock_free ? "free" : "held") +
                   " " + std::to_string(read - revision));
    // Thrown after the call has been recorded, and only the first time, so the list shows whether
    // the second alert is still tried.
    if (seen.size() == 1) throw std::runtime_error("gateway down");
  };
  Reply r = act("O1", {{"action", "reassign"}, {"reason", "سبب واضح"}, {"toTechId", "t2"}});
  EXPECT_EQ(r.status(), 200) << r.body();
  // The first publication failed; the second still went out, and the change stays.
  EXPECT_EQ(seen, (std::vector<std::string>{"t1 unassigned free 1", "t2 reassigned free 1"}));
  EXPECT_EQ(stored_order("O1")["techId"], "t2");
}

TEST_F(AssignmentAction, FailedAuditRowRollsEverythingBack) {
  {
    // The block ends the connection's life before the request is made. The trigger refuses only
    // log rows of this action, so the failure comes at that insert.
    store::Connection c = store::conn();
    c.executescript(
        "CREATE TRIGGER stop_audit BEFORE INSERT ON audit WHEN NEW.action='order_assignment_change' "
        "BEGIN SELECT RAISE(ABORT, 'audit refused'); END;");
  }
  // Taken after the trigger is in place, so a difference can come only from the request.
  const std::string before = footprint();
  Reply r = act("O1", {{"action", "withdraw"}, {"reason", "سبب واضح"}});
  EXPECT_EQ(r.status(), 500);
  EXPECT_TRUE(text::starts_with(error_of(r), "حدث خطأ داخلي. رقم التتبع: ")) << r.body();
  // Something must follow the fixed words, so that the user has a trace number to quote.
  EXPECT_GT(error_of(r).size(), std::string("حدث خطأ داخلي. رقم التتبع: ").size());
  EXPECT_EQ(footprint(), before);
  EXPECT_TRUE(published().empty());
  {
    store::Connection c = store::conn();
    c.executescript("DROP TRIGGER stop_audit;");
  }
  // The lock was released: the next request runs.
  EXPECT_EQ(act("O1", {{"action", "withdraw"}, {"reason", "سبب واضح"}}).status(), 200);
  // Exactly one alert, from the second request; the one that was rolled back left nothing waiting
  // to be sent.
  EXPECT_EQ(published(), (std::vector<std::string>{"1 t1 \"O1\" unassigned"}));
}

TEST_F(AssignmentAction, OtherDevicesNeedTheInstitutionsOwnSwitch) {
  const std::string phone = "192.168.1.50";
  // Access is opened for tenant 2 while the session belongs to tenant 1, so the refusal shows that
  // another tenant's switch does not count.
  network::set_mobile_access(2, true);
  const std::string before = footprint();
  Reply refused = act("O1", {{"action", "withdraw"}, {"reason", "سبب واضح"}}, phone);
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(), R"({"error": "هذا المسار متاح فقط على كمبيوتر المؤسسة"})");
  // Refused before the body is looked at.
  EXPECT_EQ(post_raw({"/api/client/orders/O1/assignment-action", {}, token_, phone}, "[1]").status(), 403);
  EXPECT_EQ(footprint(), before);
  EXPECT_TRUE(published().empty());
  network::set_mobile_access(1, true);
  EXPECT_EQ(act("O1", {{"action", "withdraw"}, {"reason", "سبب واضح"}}, phone).status(), 200);
  // Both switches are turned off again before the last request, which is sent without the phone's
  // address and must succeed without them.
  network::set_mobile_access(1, false);
  network::set_mobile_access(2, false);
  EXPECT_EQ(act("O2", {{"action", "cancel"}, {"reason", "سبب واضح"}}).status(), 200);
}

}  // namespace
}  // namespace tavek::http
