// The institution's session and data reads and the technician's session and order list find out on a snapshot
// of their own whether preventive work is due; with nothing due they answer from it without the
// process-wide lock. Either way the reply and what is stored must be those of the locked read, and a
// save that holds the lock meanwhile must neither hold such a read up nor show in it by halves.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_text.h"
#include "server/http/routing/route_frame.h"
#include "server/security/process_lock.h"
#include "server/store/db.h"
#include "server/store/document_save.h"
#include "server/store/open_connection.h"
#include "server/store/tenant_data.h"
#include "server/store/unit_of_work.h"
#include "server/technicians/document_follow_up.h"
#include "tests/http/tech_reads_world.h"

namespace tavek::http {
namespace {

constexpr std::int64_t kStoredRevision = 5;

class SnapshotReads : public testing::TechReadsWorld {
 protected:
  void SetUp() override {
    TechReadsWorld::SetUp();
    fresh_world();
    client_ = client_session(1);
    tech_ = tech_token(1, "t1");
  }
  void TearDown() override {
    store::set_snapshot_read_hook({});
    TechReadsWorld::TearDown();
  }

  // The four reads, each with the session it needs.
  std::vector<std::pair<std::string, std::string>> reads() const {
    return {{"/api/client/session", client_},
            {"/api/client/data", client_},
            {"/api/tech/session", tech_},
            {"/api/tech/orders", tech_}};
  }

  // Tenant 1's document at one revision, so that every read of a case starts from the same state.
  static void store_state(Json doc) {
    store::Connection c = store::conn();
    store::persist_normalized_data(c, 1, doc, kStoredRevision);
    c.commit();
  }
  static std::int64_t last_audit_id() {
    return store::conn().query_one("SELECT coalesce(max(id),0) AS n FROM audit")->at("n").get<std::int64_t>();
  }
  // What a read left stored: the document with its revision and time, and the audit rows it wrote.
  static std::string stored_state(std::int64_t audit_before) {
    store::Connection c = store::conn();
    store::TenantDocument doc = store::load_normalized_data(c, 1);
    Json audit = Json::array();
    for (store::Row& row : c.query("SELECT at,actor,action,detail FROM audit WHERE id>? ORDER BY id",
                                   Json::array({audit_before})))
      audit.push_back(std::move(row));
    return json::spaced(
        Json{{"data", doc.data}, {"revision", doc.revision}, {"at", doc.updated_at}, {"audit", audit}});
  }
  static std::string answer(const Reply& r) { return std::to_string(r.status()) + " " + r.body(); }

  // The base document with one change.
  static Json with(const char* pointer, Json value) {
    Json doc = base_doc();
    doc[Json::json_pointer(pointer)] = std::move(value);
    return doc;
  }
  static Json made_order(const char* plan_id, const char* status) {
    return Json{{"id", "O2"},
                {"techId", "t1"},
                {"clientId", "c1"},
                {"assetId", "A1"},
                {"status", status},
                {"preventive", true},
                {"preventivePlanId", plan_id},
                {"preventiveDueDate", "2020-01-01"}};
  }

  clock::FixedClock clock_{1'800'000'000};
  std::string client_, tech_;
};

TEST_F(SnapshotReads, EitherWayTheReplyAndTheStoreAreTheLockedReadsOwn) {
  Json served = with("/orders/1", made_order("PM-A1-1", "new"));
  // A plan without an id whose order is made: the pass gives it its id and lastGeneratedFor in the
  // returned document alone, so the snapshot's reply is not simply the stored document.
  served["assets"][0]["maintenancePlans"][0].erase("id");
  const struct {
    const char* state;
    Json doc;
    bool due;
  } cases[] = {
      {"a plan due without its order", base_doc(), true},
      {"a done preventive order whose plan moves on", with("/orders/1", made_order("P1", "done")), true},
      {"the due plan's order already made", served, false},
      {"no plan due", with("/assets/0/maintenancePlans/0/nextDate", "2999-01-01"), false},
  };
  for (const auto& k : cases) {
    for (const auto& [path, token] : reads()) {
      SCOPED_TRACE(std::string(k.state) + ", " + path);
      std::vector<std::string> replies, states;
      for (const bool lock_first : {true, false}) {
        store_state(k.doc);
        const std::int64_t audit_before = last_audit_id();
        store::set_snapshot_read_hook([&] { return lock_first; });
        replies.push_back(answer(get(path, token)));
        states.push_back(stored_state(audit_before));
      }
      EXPECT_EQ(replies[1], replies[0]);
      EXPECT_EQ(states[1], states[0]);
      EXPECT_EQ(replies[1].rfind("200 ", 0), 0u) << replies[1];
      EXPECT_EQ(json::parse(states[1])["revision"] != kStoredRevision, k.due);
    }
  }
}

TEST_F(SnapshotReads, AReadDuringASaveNeitherWaitsForItNorShowsPartOfIt) {
  const Json before_doc = with("/assets/0/maintenancePlans/0/nextDate", "2999-01-01");
  Json saved_doc = before_doc;
  saved_doc["orders"][0]["notes"] = "ملاحظة بعد الحفظ";
  saved_doc["orders"].push_back(Json{{"id", "O3"}, {"techId", "t1"}, {"clientId", "c1"}, {"status", "new"}});
  // When the save takes the lock: before the request comes (so it holds the lock through the
  // request's session check too), or once the read has its snapshot, committing at once or only
  // after the reply. Either way it holds the lock until the read has answered.
  enum class Start { BeforeRequest, AtSnapshot, AtSnapshotCommitted };
  for (const Start start : {Start::BeforeRequest, Start::AtSnapshot, Start::AtSnapshotCommitted}) {
    for (const auto& [path, token] : reads()) {
      SCOPED_TRACE(std::to_string(static_cast<int>(start)) + ", " + path);
      store_state(before_doc);
      const std::string before = answer(get(path, token));

      std::promise<void> holding, done_reading;
      std::thread saver;
      const auto start_saver = [&] {
        saver = std::thread([&] {
          // The lock is held past the save's commit when the reader starts at a committed snapshot.
          std::unique_lock<std::recursive_mutex> guard(security::process_lock());
          const auto hold = [&] {
            holding.set_value();
            done_reading.get_future().wait();
          };
          store::locked_section([&](store::LockedConnection& c) {
            Json doc = saved_doc;
            store::save_client_data(c, 1, doc, Json(nullptr), false, technicians::document_save_follow_up());
            if (start != Start::AtSnapshotCommitted) hold();
          });
          if (start == Start::AtSnapshotCommitted) hold();
        });
        holding.get_future().wait();
      };
      if (start == Start::BeforeRequest) start_saver();
      bool hooked = false;
      store::set_snapshot_read_hook([&] {
        if (hooked) return false;
        hooked = true;
        if (start != Start::BeforeRequest) start_saver();
        return false;
      });
      auto reading = std::async(std::launch::async, [&] { return answer(get(path, token)); });
      // Only so that a read that does wait for the lock fails instead of hanging the run.
      const bool answered = reading.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      done_reading.set_value();
      if (saver.joinable()) saver.join();
      ASSERT_TRUE(answered) << "the read waited for the save's lock";
      ASSERT_TRUE(hooked) << "the read took no snapshot";
      EXPECT_EQ(reading.get(), before);

      store::set_snapshot_read_hook([] { return true; });
      const std::string locked_after = answer(get(path, token));
      store::set_snapshot_read_hook({});
      const std::string after = answer(get(path, token));
      EXPECT_EQ(after, locked_after);
      EXPECT_NE(after, before);
    }
  }
}

}  // namespace
}  // namespace tavek::http
