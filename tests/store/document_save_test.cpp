// The whole-document save on a temporary database, with a follow-up that records what the save
// asks of the technicians.
#include "server/store/document_save.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/refusal.h"
#include "server/security/process_lock.h"
#include "server/store/open_connection.h"
#include "server/store/receipts.h"
#include "server/store/tenant_data.h"
#include "tenant_data_world.h"
#include "tests/support/json_reads.h"
#include "tests/support/lock_probe.h"
#include "tests/support/refusal.h"

namespace tavek::store {
namespace {

using tavek::testing::keys;
using tavek::testing::lock_free_elsewhere;

constexpr double kNow = 1749564309.0;  // 2025-06-10T14:05:09 UTC
// The time text expected in serverRecordedAt while the clock reads kNow. Change both constants
// together, or the receipt times checked in SuccessReplyAndReceiptTimes no longer match.
constexpr const char* kNowIso = "2025-06-10T14:05:09";

// Puts in each list, empty unless passed in, so a case is judged by the part it fills and not
// refused for a list that is null or absent.
Json doc(Json orders = Json::array(), Json events = Json::array()) {
  return Json{{"company", {{"name", "مؤسسة الأولى"}}},
              {"clients", Json::array()},
              {"techs", Json::array()},
              {"assets", Json::array()},
              {"orders", std::move(orders)},
              {"contracts", Json::array()},
              {"customerReceipts", Json::array()},
              {"events", std::move(events)}};
}

Json event(const std::string& at, const Json& text) { return Json{{"at", at}, {"text", text}}; }

// Stands in for the real follow-up steps. The two hooks let a test fail or look around in the
// middle of a step, and assigning a new Recorder clears counts, alerts and hooks together.
struct Recorder {
  int advanced = 0;
  int synced = 0;
  std::vector<AlertSpec> published;
  std::function<void(const AlertSpec&)> on_publish;
  std::function<void()> on_sync;

  // The callbacks hold a pointer to this recorder, so it must outlive the returned value.
  // Assigning a fresh Recorder to rec_ keeps the address, and callbacks made earlier stay valid.
  DocumentSaveFollowUp follow_up() {
    DocumentSaveFollowUp f;
    f.advance_plans = [this](Json&) { ++advanced; };
    f.sync_accounts = [this](Connection&, std::int64_t tenant_id, const Json&) {
      // The only other tenant a case saves for is 3, and that save is refused before any follow-up
      // step, so another id here means the tenant was mixed up on the way.
      EXPECT_EQ(tenant_id, 1);
      ++synced;
      if (on_sync) on_sync();
    };
    f.publish_alert = [this](std::int64_t tenant_id, const AlertSpec& a) {
      EXPECT_EQ(tenant_id, 1);
      // Recorded before the hook runs, so an alert whose hook throws still counts as sent.
      // AlertsAfterCommitAndUnlock relies on this to see both of its alerts.
      published.push_back(a);
      if (on_publish) on_publish(a);
    };
    return f;
  }
};

// What a refused or conflicting save must leave as it was.
struct Snapshot {
  std::int64_t revision;
  std::int64_t orders;
  // Counted over all tenants, so a row written under the wrong tenant shows up too.
  std::int64_t audits;
  // The stored data_json text, compared character by character; empty when the tenant has no row.
  std::string mirror;
  bool operator==(const Snapshot&) const = default;
};

// Joins the temporary database, a fixed clock and one recorder. Tests put data in place with
// store, which leaves the recorder alone, then call save and read the reply, the tables and rec_.
class DocumentSaveTest : public testing::TenantDataWorld {
 protected:
  // The zone is set before the base class prepares the database, so local times formatted from
  // there on are in UTC. The clock is already fixed by then, because members are built before
  // SetUp runs.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    TenantDataWorld::SetUp();
  }

  // The save as a route runs it: the shape before the lock, the save in a locked section of its own,
  // the alerts after the release. A refusal gives its kind and the body its reply would carry.
  struct Saved {
    // Empty for a save that went through, but also for a conflict when conflict_is_error is false:
    // that one is told only by the body.
    std::optional<RefusalKind> refused;
    Json body;
  };
  // A null base means that no revision is compared. The document is taken as a copy, so server
  // fields added during the save do not reach the caller's own. Exceptions that are not refusals
  // pass through to the test.
  Saved save(Json data, const Json& base = nullptr, bool conflict_is_error = true, std::int64_t tenant = 1) {
    const DocumentSaveFollowUp f = rec_.follow_up();
    SaveOutcome out;
    const auto refused = tavek::testing::refusal_of([&] {
      check_document_object(data);
      out = locked_section(
          [&](LockedConnection& c) { return save_client_data(c, tenant, data, base, conflict_is_error, f); });
      // Reached only when nothing above was refused, and after locked_section has returned. A
      // conflict answered as a plain reply comes here as well; expect_untouched then checks that
      // no alert went out.
      publish_save_alerts(tenant, out, f);
    });
    if (refused) return {refused->kind, refused->body()};
    return {std::nullopt, std::move(out.body)};
  }
  // Stores data as an earlier save would have, at the given revision.
  void store(Json data, std::int64_t revision = 1) {
    // Writes straight to the tables, past the rules, the revision check and the follow-up. The
    // commit leaves no transaction open for the locked section that comes next.
    persist_normalized_data(db(), 1, data, revision);
    db().commit();
  }
  // Removes the revision row alone; orders and the other stored data stay.
  void clear_revision() {
    db().execute("DELETE FROM tenant_meta WHERE tenant_id=1");
    db().commit();
  }
  std::int64_t revision() {
    // The inner query gives NULL when there is no row, which becomes 0, the same number the save
    // compares a base revision with in that case.
    return count("SELECT COALESCE((SELECT revision FROM tenant_meta WHERE tenant_id=1),0)");
  }
  Snapshot snapshot() {
    const auto mirror = db().query_one("SELECT data_json FROM tenant_data WHERE tenant_id=1");
    return {revision(), count("SELECT COUNT(*) FROM orders WHERE tenant_id=1"),
            count("SELECT COUNT(*) FROM audit"),
            mirror ? mirror->at("data_json").get<std::string>() : std::string()};
  }
  // The counters are compared with zero and not with an earlier reading, so rec_ must be fresh
  // when the save under test starts. Zero plan and sync calls also show that the save stopped
  // before those steps.
  void expect_untouched(const Snapshot& before) {
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(rec_.advanced, 0);
    EXPECT_EQ(rec_.synced, 0);
    EXPECT_TRUE(rec_.published.empty());
  }

  clock::FixedClock clock_{kNow};
  Recorder rec_;
};

// There are three outcomes: nothing, meaning no check is wanted; a number to compare; and -1 for a
// value that cannot be read. No stored revision used here is negative, so -1 ends in a conflict
// and not in an unchecked save.
TEST(DocumentSaveRules, BaseRevisionReading) {
  struct Case {
    const char* json;  // nullptr: absent
    std::optional<std::int64_t> expected;
  };
  // Numbers lose their fraction towards zero, so -7.9 gives -7 and not -8. Text is trimmed but
  // must then be a whole number: " 7 " gives 7, "7.0" gives -1. The last value is one above the
  // largest unsigned 64-bit integer, and like 1e300 it must be turned away before any conversion
  // to 64 bits.
  const std::vector<Case> cases = {{nullptr, std::nullopt},
                                   {"null", std::nullopt},
                                   {R"("")", std::nullopt},
                                   {"7", 7},
                                   {R"("7")", 7},
                                   {R"(" 7 ")", 7},
                                   {"7.9", 7},
                                   {"-7.9", -7},
                                   {"true", 1},
                                   {"false", 0},
                                   {R"("abc")", -1},
                                   {R"("7.0")", -1},
                                   {"[]", -1},
                                   {"{}", -1},
                                   {"1e300", -1},
                                   {"18446744073709551616", -1}};
  for (const Case& c : cases) {
    // An absent value arrives as a null Json, so absent and null cannot be told apart from here
    // on.
    const Json v = c.json ? json::parse(c.json) : Json();
    EXPECT_EQ(detail::base_revision_value(v), c.expected) << (c.json ? c.json : "absent");
  }
}

// Every value of the table against stored revisions 0 (no tenant_meta row) and 7, on both routes: a
// conflict answers its exact reply and leaves everything as it was; anything else saves.
TEST_F(DocumentSaveTest, BaseRevisionAgainstStoredRevision) {
  const std::vector<const char*> values = {
      nullptr, "null",  R"("")",    "7",        R"("7")", R"(" 7 ")", "7.9",
      "true",  "false", R"("abc")", R"("7.0")", "[]",     "1e300",    "18446744073709551616"};
  // This makes 14 values times 2 revisions times 2 routes, 56 saves. For example, false reads as 0
  // and saves only against 0, 7.9 reads as 7 and saves only against 7, true reads as 1 and
  // conflicts with both, and an absent value saves against both.
  for (const std::int64_t stored : {0, 7}) {
    for (const char* text : values) {
      for (const bool conflict_is_error : {true, false}) {
        const std::string label = std::string(text ? text : "absent") + " stored " + std::to_string(stored) +
                                  (conflict_is_error ? " editing" : " beacon");
        // The starting revision is put back in each round, because the round before may have saved
        // and raised it by one.
        if (stored == 0)
          clear_revision();
        else
          store(doc(), stored);
        rec_ = Recorder();
        const Json base = text ? json::parse(text) : Json();
        // The expectation uses the function under test for the reading, which BaseRevisionReading
        // pins down by itself; what is tried here is the comparison and its reply.
        const auto wanted = detail::base_revision_value(base);
        const bool conflicts = wanted && *wanted != stored;
        const Snapshot before = snapshot();
        const Saved r = save(doc(Json::array({{{"id", 1}}})), base, conflict_is_error);
        if (!conflicts) {
          EXPECT_EQ(r.refused, std::nullopt) << label;
          EXPECT_EQ(r.body.at("revision"), stored + 1) << label;
          EXPECT_EQ(revision(), stored + 1) << label;
          continue;
        }
        // The two routes name the stored revision differently: latestRevision in the refusal,
        // revision in the plain reply.
        if (conflict_is_error) {
          EXPECT_EQ(r.refused, RefusalKind::Conflict) << label;
          EXPECT_EQ(keys(r.body), (std::vector<std::string>{"error", "latestRevision"})) << label;
          EXPECT_EQ(r.body.at("error"), std::string(kSaveConflict)) << label;
          EXPECT_EQ(r.body.at("latestRevision"), stored) << label;
        } else {
          EXPECT_EQ(r.refused, std::nullopt) << label;
          // Comparing the dumped text also catches additional members and a changed order of
          // members.
          EXPECT_EQ(r.body.dump(), Json({{"ok", false}, {"conflict", true}, {"revision", stored}}).dump())
              << label;
        }
        SCOPED_TRACE(label);
        expect_untouched(before);
      }
    }
  }
}

TEST_F(DocumentSaveTest, RefusalsInOrderWriteNothing) {
  store(doc(), 7);
  Json stored = doc();
  stored["clients"] = Json::array({{{"id", "c1"}, {"name", "عميل"}}});
  stored["contracts"] =
      Json::array({{{"id", "k1"}, {"clientId", "c1"}, {"value", 1000}, {"status", "active"}}});
  stored["customerReceipts"] = Json::array(
      {{{"id", "p1"}, {"entryType", "payment"}, {"amount", 100}, {"contractId", "k1"}, {"clientId", "c1"}}});
  // The receipt goes in through a real save, so it is stored as the financial rules expect to find
  // it. Base 7 matches, and the stored revision becomes 8.
  ASSERT_EQ(save(stored, 7).refused, std::nullopt);
  // That save called the follow-up, and expect_untouched needs the counts back at zero.
  rec_ = Recorder();

  Json too_many = doc();
  // 10,001 entries are one more than the highest technician number, 10000.
  for (int i = 0; i < 10001; ++i) too_many["techs"].push_back({{"id", i}});
  Json bad_shape = doc();
  bad_shape["orders"] = nullptr;
  Json receipt_dropped = stored;  // stale and against the rules: the rule answers
  receipt_dropped["customerReceipts"] = Json::array();

  struct Case {
    const char* label;
    Json data;
    std::int64_t tenant;
    RefusalKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"data missing", Json(), 1, RefusalKind::Invalid, std::string(kBadInstitutionData)},
      {"data a list", Json::array({doc()}), 1, RefusalKind::Invalid, std::string(kBadInstitutionData)},
      {"tenant gone", doc(), 3, RefusalKind::NotFound, std::string(kTenantMissing)},
      {"10,001 technicians", too_many, 1, RefusalKind::Invalid,
       "عدد الفنيين يتجاوز نطاق أرقام الفنيين 00001 إلى 10000"},
      {"document check", bad_shape, 1, RefusalKind::Invalid, "بيانات أوامر العمل غير صحيحة"},
      {"financial rules", receipt_dropped, 1, RefusalKind::Conflict,
       "لا يمكن حذف إيصال أو سند تصحيح محفوظ؛ أنشئ حركة عكس أو استرداد أو تصحيح مالي مستقلة"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Snapshot before = snapshot();
    const Saved r = save(c.data, 3, true, c.tenant);  // stale as well: the refusal comes first
    EXPECT_EQ(r.refused, c.kind);
    // The kind alone would not do: a broken financial rule and a stale base are both a Conflict.
    // The exact body tells them apart, since it has the rule's message and no latestRevision.
    EXPECT_EQ(r.body.dump(), Json({{"error", c.message}}).dump());
    expect_untouched(before);
  }
}

// One thread holds the process lock while another sends a list as the document. A save that wanted
// the lock would still be waiting when the ten seconds are over.
TEST_F(DocumentSaveTest, ShapeRefusalTakesNoLock) {
  std::promise<void> held;
  std::promise<void> done;
  std::thread holder([&] {
    // The mutex is recursive, so its owner could lock it again without waiting; the holder and the
    // saving thread must be different ones.
    std::unique_lock<std::recursive_mutex> l(security::process_lock());
    held.set_value();
    done.get_future().wait();
  });
  // Without this wait the save could run before the lock is taken, and the test would prove
  // nothing.
  held.get_future().wait();
  auto result = std::async(std::launch::async, [&] { return save(Json::array()); });
  const bool answered = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Release and join come before the assertion. A failed ASSERT returns at once, and destroying a
  // thread that was not joined ends the process, while the future's destructor would wait for a
  // save still blocked on the lock.
  done.set_value();
  holder.join();
  ASSERT_TRUE(answered);
  EXPECT_EQ(result.get().refused, RefusalKind::Invalid);
}

TEST_F(DocumentSaveTest, IncompleteFollowUpIsAnInternalFailure) {
  DocumentSaveFollowUp f = rec_.follow_up();
  // The alert callback is used only after the save, in publish_save_alerts. Leaving out just this
  // one shows that save_client_data tests the follow-up at its start and not when a callback is
  // needed.
  f.publish_alert = nullptr;
  const Snapshot before = snapshot();
  // save() builds a complete follow-up of its own, so this test calls save_client_data directly.
  EXPECT_THROW(
      {
        Json data = doc();
        locked_section([&](LockedConnection& c) { save_client_data(c, 1, data, nullptr, true, f); });
      },
      std::logic_error);
  expect_untouched(before);
}

TEST_F(DocumentSaveTest, SuccessReplyAndReceiptTimes) {
  Json data = doc();
  data["clients"] = Json::array({{{"id", "c1"}, {"name", "عميل"}}});
  data["contracts"] =
      Json::array({{{"id", "k1"}, {"clientId", "c1"}, {"value", 1000}, {"status", "active"}}});
  // The client claims a registration time of 1999 for a receipt the server has not seen; the stamp
  // must replace it.
  data["customerReceipts"] = Json::array({{{"id", "p1"},
                                           {"entryType", "payment"},
                                           {"amount", 100},
                                           {"contractId", "k1"},
                                           {"clientId", "c1"},
                                           {"serverRecordedAt", "1999-01-01T00:00:00"}}});
  const Saved first = save(data);
  ASSERT_EQ(first.refused, std::nullopt) << first.body.dump();
  // The names are compared in the order the reply carries them, which is not alphabetical.
  EXPECT_EQ(keys(first.body),
            (std::vector<std::string>{"ok", "revision", "updatedAt", "storage", "documentSync"}));
  EXPECT_EQ(first.body.at("ok"), true);
  EXPECT_EQ(first.body.at("revision"), 1);
  EXPECT_EQ(first.body.at("storage"), "normalized-multitenant");
  EXPECT_EQ(first.body.at("updatedAt"),
            db().query_one("SELECT updated_at FROM tenant_meta WHERE tenant_id=1")->at("updated_at"));
  // The sync data must describe the document as it was stored, so the expected value is built from
  // a fresh load and not from what was sent.
  EXPECT_EQ(first.body.at("documentSync").dump(),
            customer_document_sync_metadata(load_normalized_data(db(), 1).data).dump());
  EXPECT_EQ(first.body["documentSync"]["customerReceipts"][0]["serverRecordedAt"], kNowIso);
  EXPECT_EQ(rec_.advanced, 1);
  EXPECT_EQ(rec_.synced, 1);

  // A later save keeps the stored time whatever the client sends, and stamps only the new receipt.
  clock_.advance(3600);
  data["customerReceipts"][0]["serverRecordedAt"] = "2030-01-01T00:00:00";
  data["customerReceipts"].push_back(
      {{"id", "p2"}, {"entryType", "payment"}, {"amount", 50}, {"contractId", "k1"}, {"clientId", "c1"}});
  // The base is the revision the first reply gave. data still lacks the server fields of the first
  // save, because save worked on a copy.
  const Saved second = save(data, 1);
  ASSERT_EQ(second.refused, std::nullopt) << second.body.dump();
  const Json& receipts = second.body["documentSync"]["customerReceipts"];
  EXPECT_EQ(receipts[0]["serverRecordedAt"], kNowIso);
  // The clock moved 3600 seconds between the saves, from 14:05:09 to 15:05:09; only p2 is new and
  // gets the later time.
  EXPECT_EQ(receipts[1]["serverRecordedAt"], "2025-06-10T15:05:09");
  EXPECT_EQ(load_normalized_data(db(), 1).data["customerReceipts"][0]["serverRecordedAt"], kNowIso);
}

TEST_F(DocumentSaveTest, AlertsFromStoredAndIncomingOrders) {
  struct Case {
    const char* label;
    Json stored;  // orders
    Json incoming;
    // In each alert the technician comes first, then the order, then the kind.
    std::vector<AlertSpec> expected;
  };
  // Technicians are compared as text, so 3 and "3" are the same. A change tells the old technician
  // first and then the new one. A cancellation is told only when the status turns to cancelled and
  // the technician stays: in "changed and cancelled" the change alone is announced.
  const std::vector<Case> cases = {
      {"new with technician",
       Json::array(),
       Json::array({{{"id", 1}, {"techId", 3}}}),
       {{"3", "1", "assigned"}}},
      {"new without technician", Json::array(), Json::array({{{"id", 1}}}), {}},
      {"3 to 5",
       Json::array({{{"id", 1}, {"techId", 3}}}),
       Json::array({{{"id", 1}, {"techId", "5"}}}),
       {{"3", "1", "unassigned"}, {"5", "1", "reassigned"}}},
      {"technician removed",
       Json::array({{{"id", 1}, {"techId", 3}}}),
       Json::array({{{"id", 1}, {"techId", ""}}}),
       {{"3", "1", "unassigned"}}},
      {"cancelled",
       Json::array({{{"id", 1}, {"techId", 3}, {"status", "open"}}}),
       Json::array({{{"id", 1}, {"techId", 3}, {"status", "cancelled"}}}),
       {{"3", "1", "cancelled"}}},
      {"already cancelled",
       Json::array({{{"id", 1}, {"techId", 3}, {"status", "cancelled"}}}),
       Json::array({{{"id", 1}, {"techId", 3}, {"status", "cancelled"}}}),
       {}},
      {"changed and cancelled",
       Json::array({{{"id", 1}, {"techId", 3}, {"status", "open"}}}),
       Json::array({{{"id", 1}, {"techId", 5}, {"status", "cancelled"}}}),
       {{"3", "1", "unassigned"}, {"5", "1", "reassigned"}}},
      {"unchanged",
       Json::array({{{"id", "w7"}, {"techId", 3}}}),
       Json::array({{{"id", "w7"}, {"techId", "3"}}}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Replaces the orders the case before left behind, so each case compares with its own stored
    // list.
    store(doc(c.stored));
    rec_ = Recorder();
    const Saved r = save(doc(c.incoming));
    EXPECT_EQ(r.refused, std::nullopt);
    EXPECT_EQ(rec_.published, c.expected);
  }

  // Stored orders of more than one run are read on the shared workers: each is still compared with
  // the incoming order of its own id.
  Json stored = Json::array();
  // The remainder fixes the old technicians expected below: order 100 has 2, order 150 has 3 and
  // order 190 has 1.
  for (int i = 0; i < 200; ++i) stored.push_back(Json{{"id", i}, {"techId", i % 7}, {"status", "open"}});
  Json incoming = stored;
  incoming[100]["techId"] = 99;
  incoming[190]["status"] = "cancelled";
  store(doc(stored));
  // Order 150 is sent unchanged, yet its stored copy cannot be read, so it is announced as
  // assigned. Its neighbours must still be compared normally.
  db().execute("UPDATE orders SET payload_json='{broken' WHERE tenant_id=1 AND item_id='150'");
  db().commit();
  rec_ = Recorder();
  EXPECT_EQ(save(doc(incoming)).refused, std::nullopt);
  // Alerts follow the order of the incoming list, whichever worker finishes first.
  EXPECT_EQ(rec_.published, (std::vector<AlertSpec>{{"2", "100", "unassigned"},
                                                    {"99", "100", "reassigned"},
                                                    {"3", "150", "assigned"},
                                                    {"1", "190", "cancelled"}}));

  // A stored order whose payload no longer parses counts as new.
  store(doc(Json::array({{{"id", 1}, {"techId", 3}}})));
  db().execute("UPDATE orders SET payload_json='{broken' WHERE tenant_id=1");
  db().commit();
  rec_ = Recorder();
  EXPECT_EQ(save(doc(Json::array({{{"id", 1}, {"techId", 3}}}))).refused, std::nullopt);
  EXPECT_EQ(rec_.published, (std::vector<AlertSpec>{{"3", "1", "assigned"}}));
}

TEST(DocumentSaveRules, AlertsKeyOrdersByIdText) {
  detail::StoredAssignments stored;
  stored["1"] = {"3", "open"};
  // A trap for the order with a null id: if null were turned into this text, the result would hold
  // an unassigned alert for 9 and a reassigned one for 8. It also shows that a stored order left
  // out of the incoming list raises no alert.
  stored["None"] = {"9", "open"};
  // The number 1 and the text "1" are one order; the later copy is used at the place of the first;
  // items without an id, with a null id, or that are not objects are not orders.
  const Json data = {{"orders", Json::array({{{"id", 1}, {"techId", 3}},
                                             {{"id", "n"}, {"techId", 4}},
                                             {{"id", nullptr}, {"techId", 8}},
                                             {{"techId", 8}},
                                             7,
                                             {{"id", "1"}, {"techId", 5}}})}};
  // The order 1 was stored with technician 3. Its later copy names 5, so 3 is told and then 5,
  // both ahead of "n", because the order 1 was met first.
  EXPECT_EQ(
      detail::derive_alerts(stored, data),
      (std::vector<AlertSpec>{{"3", "1", "unassigned"}, {"5", "1", "reassigned"}, {"4", "n", "assigned"}}));
  // A document without an orders list gives no alerts and is no error.
  EXPECT_TRUE(detail::derive_alerts(stored, Json::object()).empty());
}

// Alerts go out after the commit and the release of the lock, each on its own: one that throws does
// not keep the next from going out, and the reply stays the saved one.
TEST_F(DocumentSaveTest, AlertsAfterCommitAndUnlock) {
  store(doc(), 4);
  int calls = 0;
  rec_.on_publish = [&](const AlertSpec&) {
    EXPECT_TRUE(lock_free_elsewhere());
    // Another connection sees only committed data, so reading 5 after a save on top of 4 proves
    // that the commit came before the alert.
    const std::int64_t seen = std::async(std::launch::async, [] {
                                Connection c = conn();
                                return c.query_one("SELECT revision FROM tenant_meta WHERE tenant_id=1")
                                    ->at("revision")
                                    .get<std::int64_t>();
                              }).get();
    EXPECT_EQ(seen, 5);
    if (++calls == 1) throw std::runtime_error("push failed");
  };
  const Saved r = save(doc(Json::array({{{"id", 1}, {"techId", 3}}, {{"id", 2}, {"techId", 4}}})), 4);
  EXPECT_EQ(r.refused, std::nullopt);
  // An exception from the first alert would have left save() and failed the test, so getting a
  // reply at all shows that it was contained.
  EXPECT_EQ(r.body.at("revision"), 5);
  EXPECT_EQ(rec_.published, (std::vector<AlertSpec>{{"3", "1", "assigned"}, {"4", "2", "assigned"}}));
}

TEST_F(DocumentSaveTest, AuditRowOnlyWhenTheFirstEventChanged) {
  const std::string long_text = std::string(600, 'x');
  struct Case {
    const char* label;
    Json first;  // the new first event
    std::optional<std::string> detail;
  };
  // Blanks are trimmed before the text is cut to 500. In the other order the two leading blanks
  // would take up room, and only 498 of the letters would be left.
  const std::vector<Case> cases = {
      {"same at and text", event("2025-06-01T10:00:00", "تم حفظ العميل"), std::nullopt},
      {"only at changed", event("2025-06-02T10:00:00", "تم حفظ العميل"), "تم حفظ العميل"},
      {"blank text", event("2025-06-02T10:00:00", "  "), std::string(kDefaultDataChangeDetail)},
      {"missing text", Json{{"at", "2025-06-03T10:00:00"}}, std::string(kDefaultDataChangeDetail)},
      {"600 characters with blanks around", event("2025-06-02T10:00:00", "  " + long_text + " \n"),
       std::string(500, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The stored first event is put back for each case, as the save before replaced it.
    store(doc(Json::array(), Json::array({event("2025-06-01T10:00:00", "تم حفظ العميل")})));
    const std::int64_t audits = count("SELECT COUNT(*) FROM audit");
    // The second event differs from the stored list in each case, also in the one that expects no
    // row, so only the first event counts.
    ASSERT_EQ(save(doc(Json::array(), Json::array({c.first, event("2025-05-01T10:00:00", "قديم")}))).refused,
              std::nullopt);
    if (!c.detail) {
      EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), audits);
      continue;
    }
    ASSERT_EQ(count("SELECT COUNT(*) FROM audit"), audits + 1);
    const auto row = db().query_one("SELECT * FROM audit ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(row->at("tenant_id"), 1);
    EXPECT_EQ(row->at("actor"), "tenant");
    EXPECT_EQ(row->at("action"), "data_change");
    EXPECT_EQ(row->at("detail"), *c.detail);
  }

  // No first event: nothing to record.
  {
    const std::int64_t audits = count("SELECT COUNT(*) FROM audit");
    ASSERT_EQ(save(doc()).refused, std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), audits);
  }
  // A stored first event that does not parse counts as empty.
  db().execute("UPDATE events SET payload_json='[oops' WHERE tenant_id=1");
  db().commit();
  // An event with empty members equals a missing one, so this is no change.
  EXPECT_EQ(
      detail::changed_first_event_detail(doc(Json::array(), Json::array({event("", "")})), Json::object()),
      std::nullopt);
  const std::int64_t audits = count("SELECT COUNT(*) FROM audit");
  ASSERT_EQ(save(doc(Json::array(), Json::array({event("2025-06-09T00:00:00", "جديد")}))).refused,
            std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit"), audits + 1);
}

TEST_F(DocumentSaveTest, FollowUpFailureInsideTheTransactionStoresNothing) {
  store(doc(Json::array(), Json::array({event("2025-06-01T10:00:00", "قديم")})), 2);
  const Snapshot before = snapshot();
  rec_.on_sync = [] { throw std::runtime_error("account sync failed"); };
  EXPECT_THROW(save(doc(Json::array({{{"id", 1}, {"techId", 3}}}),
                        Json::array({event("2025-06-02T00:00:00", "جديد")})),
                    2),
               std::runtime_error);
  // expect_untouched would not fit here: the recorder counts the sync call before its hook throws,
  // so synced is already 1. What must be unchanged is the database.
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(rec_.published.empty());

  // Drops the failing hook as well as the counts, so the next save can complete.
  rec_ = Recorder();
  // Run on another thread because the process lock is recursive: on this thread the save would get
  // in even if the failed one had left it held.
  const Saved other = std::async(std::launch::async, [&] { return save(doc(), 2); }).get();
  EXPECT_EQ(other.refused, std::nullopt);
  EXPECT_EQ(revision(), 3);
}

}  // namespace
}  // namespace tavek::store
