/*
 * Checks the in-memory alert path of technicians: a publish raises a sequence number kept per
 * tenant and technician, stores the latest event and wakes the long polls waiting for it, and
 * publish_technician_alert may also hand the event to a push hook on another thread. Polls,
 * publishes and channel lookups share one state behind one mutex, which the tests inspect through
 * with_state. Tests about waking call until_waiting before they publish, since otherwise the poll
 * might find the event already there. Waits are measured on the steady clock, while event times
 * and channel ages follow the replaceable wall clock.
 */
#include "server/technicians/alerts.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/run_time_state.h"
#include "server/security/sessions.h"
#include "server/technicians/alert_state.h"
#include "server/technicians/tech_sessions.h"

namespace tavek::technicians {
namespace {

using detail::tech_alert_channels_for;
using detail::tech_alert_wait_seconds;
using steady = std::chrono::steady_clock;

// Reads the steady clock, so a test that fixes or moves the wall clock does not distort its
// measured waits.
double seconds_since(steady::time_point start) {
  return std::chrono::duration<double>(steady::now() - start).count();
}

// Replaces the whole configuration with defaults plus this address. An empty address means that
// publishing starts no push.
void install_gateway(const std::string& url) {
  server::ServerConfig cfg;
  cfg.TECH_GATEWAY_URL = url;
  server::install_config(cfg);
}

// Peeks at the alert state under its mutex.
template <typename F>
auto with_state(F f) {
  // Held until f returns, so f must not call anything that locks this mutex again. The plain auto
  // return type hands the result out by value, so no reference into the state outlives the lock.
  std::lock_guard<std::mutex> guard(technicians::tech_alert_mutex());
  return f(technicians::tech_alert_state());
}

// Adds up the counts, as one entry stands for all polls on its key: two phones of one technician
// are one entry but two polls.
std::size_t polls_waiting() {
  return with_state([](const technicians::TechAlertState& st) {
    std::size_t n = 0;
    for (const auto& [key, w] : st.waiters) n += w->count;
    return n;
  });
}

// Until n polls wait on the monitor; false after five seconds.
bool until_waiting(std::size_t n) {
  const auto start = steady::now();
  while (polls_waiting() < n) {
    // Keeps a poll that never starts from hanging the whole run.
    if (seconds_since(start) > 5) return false;
    std::this_thread::yield();
  }
  return true;
}

// What the push hook received, shared with its threads, which may outlive a test.
struct PushLog {
  struct Call {
    std::vector<std::string> channels;
    Json event;
    std::string thread_name;
  };
  std::mutex m;
  std::condition_variable cv;
  std::vector<Call> calls;
  // While this is false, a call stays inside record() after it has logged itself, for ten seconds
  // at most.
  bool gate_open = true;

  void record(std::vector<std::string> channels, Json event) {
    char name[16] = {};
    // Linux thread names take up to 15 characters and a closing zero, which is what the 16 bytes
    // hold.
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock<std::mutex> lock(m);
    // The call is logged and announced before it waits at the gate, so wait_calls can see a push
    // that is still blocked. Waiting on cv releases the mutex, which lets a second push log itself
    // in the meantime.
    calls.push_back({std::move(channels), std::move(event), name});
    cv.notify_all();
    // The time limit lets a push thread go even if a failed check ends the test before open_gate.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate_open; });
  }
  // More than n calls also pass, so a test that wants an exact number checks calls.size()
  // afterwards. Gives false after five seconds.
  bool wait_calls(std::size_t n) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return calls.size() >= n; });
  }
  void open_gate() {
    // The flag changes under the mutex so that a thread which has just read it as false cannot
    // miss the notification before it falls asleep.
    std::lock_guard<std::mutex> lock(m);
    gate_open = true;
    cv.notify_all();
  }
};

std::shared_ptr<PushLog> install_push_log() {
  auto log = std::make_shared<PushLog>();
  set_alert_push([log](std::vector<std::string> channels, Json event) {
    log->record(std::move(channels), std::move(event));
  });
  return log;
}

// Starts each test with no gateway address and no hook of its own, so a test about pushes has to
// install both. The tests count their first seq as 1 and therefore need an alert state that holds
// nothing from earlier tests.
class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_gateway("");
    set_alert_push(nullptr);
  }
  void TearDown() override {
    // The hook is replaced so that it does not serve the next test with this one's log or counter.
    set_alert_push(nullptr);
    clock::reset();
  }
};

// ---- Sequence ----

TEST_F(AlertsTest, SeqRunsPerTechnicianAndTenantAndNumberAndTextAreOneTechnician) {
  // A, B and E belong to technician 7 of tenant 1 and count 1, 2, 3. C and D start counts of their
  // own and do not move that one.
  EXPECT_EQ(tech_alert_local_publish(1, 7, "A")["seq"], 1);
  EXPECT_EQ(tech_alert_local_publish(1, "7", "B")["seq"], 2);
  EXPECT_EQ(tech_alert_local_publish(1, 8, "C")["seq"], 1);
  EXPECT_EQ(tech_alert_local_publish(2, 7, "D")["seq"], 1);
  EXPECT_EQ(tech_alert_local_publish(1, 7, "E")["seq"], 3);
  // Since 2 is below the current 3, so the event is already there.
  const Json last = tech_alert_wait(1, "7", 2, 0.2);
  EXPECT_EQ(last["seq"], 3);
  EXPECT_EQ(last["event"]["orderId"], "E");
  // Five publishes leave three records, one each for technician 7 and 8 of tenant 1 and technician
  // 7 of tenant 2.
  EXPECT_EQ(with_state([](const technicians::TechAlertState& st) { return st.records.size(); }), 3u);
}

TEST_F(AlertsTest, EventMembersInOrder) {
  clock::FixedClock fixed(1767000000);
  const Json event = tech_alert_local_publish(1, 7, 15, "cancelled");
  std::vector<std::string> names;
  for (const auto& [name, v] : event.items()) names.push_back(name);
  // kind and type carry the same value, and the order id goes out as text even when it was given
  // as the number 15.
  EXPECT_EQ(names, (std::vector<std::string>{"seq", "kind", "type", "orderId", "at"}));
  EXPECT_EQ(event["seq"], 1);
  EXPECT_EQ(event["kind"], "cancelled");
  EXPECT_EQ(event["type"], "cancelled");
  EXPECT_EQ(event["orderId"], "15");
  // The fixed clock makes this later now_iso() equal to the one stamped at publish.
  EXPECT_EQ(event["at"], server::now_iso());
  // 19 characters is a date and time down to the second, like 2025-06-01T08:00:00, with no
  // fraction and no zone.
  EXPECT_EQ(event["at"].get<std::string>().size(), 19u);
}

// Kinds are cut at 32 characters, not bytes: the Arabic letter takes two bytes in UTF-8, so 40
// letters become 32 letters, or 64 bytes, with none split. Order ids are cut at 64. An empty kind
// becomes "changed"; a null, empty or zero order id becomes empty text, while 7.0 keeps its
// fraction.
TEST_F(AlertsTest, KindAndOrderIdCutsAndDefaults) {
  std::string arabic_kind;
  for (int i = 0; i < 40; ++i) arabic_kind += "ت";
  std::string arabic_cut;
  for (int i = 0; i < 32; ++i) arabic_cut += "ت";
  const std::string long_order(70, 'x');
  struct Case {
    std::string kind;
    Json order_id;
    std::string want_kind;
    std::string want_order;
  };
  const std::vector<Case> cases = {
      {"", "O-1", "changed", "O-1"},           {std::string(40, 'k'), "O-1", std::string(32, 'k'), "O-1"},
      {arabic_kind, "O-1", arabic_cut, "O-1"}, {"assigned", nullptr, "assigned", ""},
      {"assigned", "", "assigned", ""},        {"assigned", 0, "assigned", ""},
      {"assigned", 7.0, "assigned", "7.0"},    {"assigned", long_order, "assigned", std::string(64, 'x')},
  };
  for (const Case& c : cases) {
    const Json event = tech_alert_local_publish(1, 7, c.order_id, c.kind);
    EXPECT_EQ(event["kind"], c.want_kind) << c.kind;
    EXPECT_EQ(event["type"], c.want_kind) << c.kind;
    EXPECT_EQ(event["orderId"], c.want_order) << c.order_id;
  }
  // Leaving the kind out gives "assigned" here, unlike an empty kind, which gives "changed".
  publish_technician_alert(1, 9, "O-2");
  EXPECT_EQ(tech_alert_wait(1, 9, 0, 0.2)["event"]["kind"], "assigned");
}

// ---- Wait ----

TEST_F(AlertsTest, PollReturnsAtOnceWhenSeqIsBeyondSince) {
  tech_alert_local_publish(1, 7, "O-1");
  const auto start = steady::now();
  const Json got = tech_alert_wait(1, 7, 0, 20);
  // The poll was allowed 20 seconds, so returning within one shows that it did not wait.
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(got["seq"], 1);
  EXPECT_EQ(got["event"]["orderId"], "O-1");
  std::vector<std::string> names;
  for (const auto& [name, v] : got.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"seq", "event"}));
}

// Only the latest event is kept per technician. The phone saw seq 1 and now gets seq 4 with O-3;
// O-1 and O-2 show only as a jump in the number, so a client must not expect one event per step.
TEST_F(AlertsTest, APollAfterThreePublishesSeesOnlyTheThird) {
  tech_alert_local_publish(1, 7, "O-0");
  const std::int64_t seen = tech_alert_wait(1, 7, 0, 0.2)["seq"].get<std::int64_t>();
  tech_alert_local_publish(1, 7, "O-1", "assigned");
  tech_alert_local_publish(1, 7, "O-2", "unassigned");
  tech_alert_local_publish(1, 7, "O-3", "cancelled");
  const Json got = tech_alert_wait(1, 7, seen, 20);
  EXPECT_EQ(got["seq"], seen + 3);
  EXPECT_EQ(got["event"]["seq"], seen + 3);
  EXPECT_EQ(got["event"]["orderId"], "O-3");
  EXPECT_EQ(got["event"]["kind"], "cancelled");
}

TEST_F(AlertsTest, SinceAboveTheSeqWaitsAndNegativeSinceDoesNot) {
  tech_alert_local_publish(1, 7, "O-1");
  tech_alert_local_publish(1, 7, "O-2");
  // A phone that saw seq 5 before the server restarted.
  auto start = steady::now();
  // Since 5 is above the current 2, so there is nothing newer. The poll runs out its 0.3 seconds
  // and returns seq 2, which gives the phone a number to go on from.
  Json got = tech_alert_wait(1, 7, 5, 0.3);
  EXPECT_GE(seconds_since(start), 0.25);
  EXPECT_EQ(got["seq"], 2);
  EXPECT_TRUE(got["event"].is_null());

  start = steady::now();
  // Any seq of a published alert is beyond -1, so the latest event comes back at once.
  got = tech_alert_wait(1, 7, -1, 20);
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(got["seq"], 2);
  EXPECT_EQ(got["event"]["orderId"], "O-2");

  // A technician without any alert has seq 0 and no event to give, whatever since says.
  got = tech_alert_wait(1, 8, -1, 20);
  EXPECT_EQ(got["seq"], 0);
  EXPECT_TRUE(got["event"].is_null());
}

TEST_F(AlertsTest, TimeOutGivesTheCurrentSeqAndANullEvent) {
  Json got = tech_alert_wait(1, 7, 0, 0.2);
  EXPECT_EQ(got["seq"], 0);
  EXPECT_TRUE(got.contains("event") && got["event"].is_null());
  tech_alert_local_publish(1, 7, "O-1");
  got = tech_alert_wait(1, 7, 1, 0.2);
  EXPECT_EQ(got["seq"], 1);
  EXPECT_TRUE(got["event"].is_null());
  // Finished polls must leave neither a count nor an empty entry behind, or waiters would keep an
  // entry for each technician who ever polled.
  EXPECT_EQ(polls_waiting(), 0u);
  EXPECT_TRUE(with_state([](const technicians::TechAlertState& st) { return st.waiters.empty(); }));
}

// NaN is not equal to itself, so two NaN waits need a check of their own to count as the same.
bool same_query(const AlertPollQuery& a, const AlertPollQuery& b) {
  return a.since == b.since && (a.wait == b.wait || (std::isnan(a.wait) && std::isnan(b.wait)));
}

// One unreadable parameter throws both back to 0 and 22: since=6&wait=soon loses the 6 as well. An
// empty value counts as absent, so since=&wait=3 keeps its 3, and of a repeated name the first
// value wins. Nothing is clamped at this stage: 100, the infinities and NaN come out as read.
TEST(AlertPollQuery, FallsBackAsAWhole) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // A plus sign in a query decodes to a space, and spaces around a number are allowed, so +7+
  // reads as 7; a real plus has to be written %2B. The since of twenty nines does not fit 64 bits
  // and counts as unreadable.
  const struct {
    const char* target;
    AlertPollQuery expected;
  } cases[] = {
      {"/api/tech/alerts", {0, 22}},
      {"/api/tech/alerts?since=4&wait=1.5", {4, 1.5}},
      {"/api/tech/alerts?since=abc&wait=5", {0, 22}},
      {"/api/tech/alerts?since=5.0&wait=5", {0, 22}},
      {"/api/tech/alerts?since=&wait=3", {0, 3}},
      {"/api/tech/alerts?since=3&since=9&wait=2&wait=8", {3, 2}},
      {"/api/tech/alerts?since=+7+&wait=+2e1", {7, 20}},
      {"/api/tech/alerts?since=-2&wait=nan", {-2, std::numeric_limits<double>::quiet_NaN()}},
      {"/api/tech/alerts?wait=-inf", {0, -inf}},
      {"/api/tech/alerts?wait=%2BInfinity", {0, inf}},
      {"/api/tech/alerts?wait=100", {0, 100}},
      {"/api/tech/alerts?since=6&wait=soon", {0, 22}},
      {"/api/tech/alerts?since=99999999999999999999", {0, 22}},
  };
  for (const auto& c : cases) {
    const AlertPollQuery q = alert_poll_query(c.target);
    EXPECT_TRUE(same_query(q, c.expected)) << c.target << " gave " << q.since << " " << q.wait;
  }
}

// The wait is held between 0.2 and 25 seconds. NaN needs its own handling, because its comparisons
// are all false and a plain std::clamp would hand it back unchanged; it gets the lower bound.
TEST(AlertWaitSecondsTest, Clamp) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, double>> cases = {
      {0, 0.2},    {-1, 0.2},  {60, 25}, {std::nan(""), 0.2}, {inf, 25},
      {-inf, 0.2}, {1.5, 1.5}, {25, 25}, {0.2, 0.2},          {0.1, 0.2},
  };
  for (const auto& [given, want] : cases) EXPECT_DOUBLE_EQ(tech_alert_wait_seconds(given), want) << given;
}

// ---- Wake ----

TEST_F(AlertsTest, APublishEndsAWaitingPollOfItsTechnician) {
  Json got;
  std::thread poll([&] { got = tech_alert_wait(1, 7, 0, 20); });
  // Without this the publish could come first, and the poll would return at once without ever
  // having been woken.
  ASSERT_TRUE(until_waiting(1));
  const auto published = steady::now();
  tech_alert_local_publish(1, "7", "O-1");
  // got is written on the poll's thread, so it may be read only after the join.
  poll.join();
  EXPECT_LT(seconds_since(published), 1.0);
  EXPECT_EQ(got["seq"], 1);
  EXPECT_EQ(got["event"]["orderId"], "O-1");
}

TEST_F(AlertsTest, APublishEndsEveryPollOfItsTechnicianAndNoOther) {
  // Two phones of technician 7 and one of technician 8.
  Json first, second, other;
  // Each poll has since 0 and 20 seconds, so a prompt end can only come from a publish. Number and
  // text id must land on the same entry for p1 and p2.
  std::thread p1([&] { first = tech_alert_wait(1, 7, 0, 20); });
  std::thread p2([&] { second = tech_alert_wait(1, "7", 0, 20); });
  std::thread p3([&] { other = tech_alert_wait(1, 8, 0, 20); });
  ASSERT_TRUE(until_waiting(3));
  tech_alert_local_publish(1, 7, "O-7");
  p1.join();
  p2.join();
  EXPECT_EQ(first["event"]["orderId"], "O-7");
  EXPECT_EQ(second["event"]["orderId"], "O-7");
  // p1 and p2 are joined and have left the count; the one that remains is technician 8's, which
  // the publish to 7 must not have ended.
  EXPECT_EQ(polls_waiting(), 1u);
  tech_alert_local_publish(1, 8, "O-8");
  p3.join();
  EXPECT_EQ(other["event"]["orderId"], "O-8");
}

TEST_F(AlertsTest, APublishToAnotherTechnicianDoesNotEndAPollWithAnEvent) {
  Json got;
  // Taken before the thread starts, so the measured time cannot be shorter than the poll's own
  // wait.
  const auto start = steady::now();
  std::thread poll([&] { got = tech_alert_wait(1, 7, 0, 0.5); });
  ASSERT_TRUE(until_waiting(1));
  // One publish differs from the waiting poll in the technician, the other in the tenant. Neither
  // may end it, so it runs its full half second.
  tech_alert_local_publish(1, 8, "O-1");
  tech_alert_local_publish(2, 7, "O-2");
  poll.join();
  EXPECT_GE(seconds_since(start), 0.45);
  EXPECT_EQ(got["seq"], 0);
  EXPECT_TRUE(got["event"].is_null());
}

TEST_F(AlertsTest, ManyPollsWaitTogetherWhileLookupsAndPublishesGoOn) {
  constexpr int kPolls = 200;
  // Sized before any thread starts, so each poll writes its own element and the vector never
  // reallocates under them.
  std::vector<Json> got(kPolls);
  std::vector<std::thread> polls;
  const auto start = steady::now();
  for (int i = 0; i < kPolls; ++i)
    polls.emplace_back([&got, i] { got[i] = tech_alert_wait(1, "t" + std::to_string(i), 0, 20); });
  ASSERT_TRUE(until_waiting(kPolls));

  // Fifty lookups and publishes have to finish quickly while 200 polls wait, which works only if a
  // waiting poll does not hold the state's mutex.
  const auto meanwhile = steady::now();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(tech_alert_channel_for_session("tok" + std::to_string(i), 1, "other").size(), 43u);
    publish_technician_alert(1, "other", "O-" + std::to_string(i));
  }
  EXPECT_LT(seconds_since(meanwhile), 2.0);
  // None of the fifty alerts for "other" may have ended a poll.
  EXPECT_EQ(polls_waiting(), static_cast<std::size_t>(kPolls));

  for (int i = 0; i < kPolls; ++i)
    publish_technician_alert(1, "t" + std::to_string(i), "O-" + std::to_string(i));
  for (std::thread& t : polls) t.join();
  // Below the 20 second limit, so the polls ended through their alerts and not by timing out.
  EXPECT_LT(seconds_since(start), 15.0);
  for (int i = 0; i < kPolls; ++i) {
    EXPECT_EQ(got[i]["seq"], 1) << i;
    EXPECT_EQ(got[i]["event"]["orderId"], "O-" + std::to_string(i)) << i;
  }
}

// ---- Channels ----

TEST_F(AlertsTest, OneTokenKeepsItsChannelAndRefreshesLastSeen) {
  clock::FixedClock fixed(1767000000);
  const std::string id = tech_alert_channel_for_session("tok-a", 1, 7);
  // 43 characters of the URL-safe base64 alphabet are what 32 bytes give without padding.
  ASSERT_EQ(id.size(), 43u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  fixed.advance(100);
  // The text "7" finds the channel made for the number 7. The lookup moves last_seen forward by
  // the 100 seconds and leaves created as it was.
  EXPECT_EQ(tech_alert_channel_for_session("tok-a", 1, "7"), id);
  with_state([&](const technicians::TechAlertState& st) {
    ASSERT_EQ(st.channels.size(), 1u);
    EXPECT_EQ(st.channels[0].created, 1767000000);
    EXPECT_EQ(st.channels[0].last_seen, 1767000100);
    // The token itself is never kept.
    ASSERT_EQ(st.session_map.size(), 1u);
    EXPECT_EQ(st.session_map.begin()->first, technicians::tech_token_hash("tok-a"));
    EXPECT_EQ(st.session_map.begin()->second, id);
  });
  // A channel belongs to a session and not to the technician, so a second token gets its own.
  EXPECT_NE(tech_alert_channel_for_session("tok-b", 1, 7), id);
}

// A token is tied to one tenant and technician at a time. If either differs the token moves to a
// new channel, and asking again with the same pair finds that one.
TEST_F(AlertsTest, AnotherTenantOrTechnicianGetsANewChannel) {
  const std::string first = tech_alert_channel_for_session("tok", 1, 7);
  const std::string other_tenant = tech_alert_channel_for_session("tok", 2, 7);
  const std::string other_tech = tech_alert_channel_for_session("tok", 2, 8);
  EXPECT_NE(other_tenant, first);
  EXPECT_NE(other_tech, other_tenant);
  EXPECT_EQ(tech_alert_channel_for_session("tok", 2, 8), other_tech);
  // Channels left behind stay until they age out.
  EXPECT_EQ(tech_alert_channels_for(1, 7), std::vector<std::string>{first});
  EXPECT_EQ(tech_alert_channels_for(2, 7), std::vector<std::string>{other_tenant});
  EXPECT_EQ(tech_alert_channels_for(2, "8"), std::vector<std::string>{other_tech});
}

TEST_F(AlertsTest, AnEmptyTokenHasNoChannelAndStoresNothing) {
  // If an empty token got a channel, all callers without a session would share it.
  EXPECT_EQ(tech_alert_channel_for_session("", 1, 7), "");
  with_state([](const technicians::TechAlertState& st) {
    EXPECT_TRUE(st.channels.empty());
    EXPECT_TRUE(st.session_map.empty());
  });
  EXPECT_TRUE(tech_alert_channels_for(1, 7).empty());
}

TEST_F(AlertsTest, AChannelIdleLongerThanTheLimitIsDroppedWithItsMapping) {
  clock::FixedClock fixed(1767000000);
  const std::string a = tech_alert_channel_for_session("tok-a", 1, 7);
  fixed.advance(100);
  const std::string b = tech_alert_channel_for_session("tok-b", 1, 7);
  const std::string c = tech_alert_channel_for_session("tok-c", 1, 8);
  // At this moment tok-a has been idle for exactly 691200 seconds and still counts; one second
  // later it is over the limit, while tok-b and tok-c stand at 691101. Listing does not refresh
  // last_seen, or the check at the limit would have kept tok-a alive.
  fixed.advance(691200 - 100);
  EXPECT_EQ(tech_alert_channels_for(1, 7), (std::vector<std::string>{a, b}));
  fixed.advance(1);
  EXPECT_EQ(tech_alert_channels_for(1, 7), std::vector<std::string>{b});
  with_state([&](const technicians::TechAlertState& st) {
    EXPECT_EQ(st.channels.size(), 2u);
    EXPECT_EQ(st.session_map.size(), 2u);
    EXPECT_FALSE(st.session_map.contains(technicians::tech_token_hash("tok-a")));
  });
  // The survivors are still found by id after the drop.
  EXPECT_EQ(tech_alert_channel_for_session("tok-b", 1, 7), b);
  EXPECT_EQ(tech_alert_channel_for_session("tok-c", 1, 8), c);
  // A token that returns after the drop starts again with a new channel, listed behind the older
  // ones.
  const std::string renewed = tech_alert_channel_for_session("tok-a", 1, 7);
  EXPECT_NE(renewed, a);
  EXPECT_EQ(tech_alert_channels_for(1, 7), (std::vector<std::string>{b, renewed}));
}

// The lookup moves last_seen back to the earlier time, and the limit runs from there. In the end
// 691201 seconds have passed since that lookup, one too many, though only 690201 since the channel
// was made.
TEST_F(AlertsTest, AStepBackOfTheClockKeepsChannelsThatAreStillFresh) {
  clock::FixedClock fixed(1767000000);
  const std::string a = tech_alert_channel_for_session("tok-a", 1, 7);
  clock::set_fixed(1767000000 - 1000);
  EXPECT_EQ(tech_alert_channel_for_session("tok-a", 1, 7), a);
  clock::set_fixed(1767000000 - 1000 + 691201);
  EXPECT_TRUE(tech_alert_channels_for(1, 7).empty());
}

TEST_F(AlertsTest, TwoSessionsOfOneTechnicianAreListedInCreationOrder) {
  const std::string a = tech_alert_channel_for_session("phone-1", 1, 7);
  // Made between the two on purpose: technician 8's channel must neither appear in the list nor
  // upset its order.
  tech_alert_channel_for_session("phone-3", 1, 8);
  const std::string b = tech_alert_channel_for_session("phone-2", 1, "7");
  EXPECT_NE(a, b);
  EXPECT_EQ(tech_alert_channels_for(1, 7), (std::vector<std::string>{a, b}));
}

// ---- Publish and push ----

TEST_F(AlertsTest, ANullOrEmptyTechnicianIdPublishesNothing) {
  // A gateway and a hook are in place, so it is the technician id that stops the first two
  // publishes.
  install_gateway("https://gateway.test");
  auto log = install_push_log();
  tech_alert_channel_for_session("tok", 1, "");
  tech_alert_channel_for_session("tok2", 1, nullptr);
  publish_technician_alert(1, nullptr, "O-1");
  publish_technician_alert(1, "", "O-1");
  EXPECT_TRUE(with_state([](const technicians::TechAlertState& st) { return st.records.empty(); }));
  // A valid publish gives the log something to wait for, and the single call in it has to be O-2.
  tech_alert_channel_for_session("tok3", 1, 7);
  publish_technician_alert(1, 7, "O-2");
  ASSERT_TRUE(log->wait_calls(1));
  std::lock_guard<std::mutex> lock(log->m);
  ASSERT_EQ(log->calls.size(), 1u);
  EXPECT_EQ(log->calls[0].event["orderId"], "O-2");
}

TEST_F(AlertsTest, ThePushNeedsAGatewayAddressAndChannels) {
  auto log = install_push_log();
  tech_alert_channel_for_session("tok", 1, 7);
  publish_technician_alert(1, 7, "no-gateway");
  install_gateway("https://gateway.test");
  // The channel made for "tok" is expected to be gone once a new configuration is installed, so
  // this publish has an address but no channels. The list checked below holds only a and b for the
  // same reason.
  publish_technician_alert(1, 7, "no-channels");
  const std::string a = tech_alert_channel_for_session("tok-a", 1, 7);
  const std::string b = tech_alert_channel_for_session("tok-b", 1, "7");
  publish_technician_alert(1, 7, "O-1", "reassigned");
  ASSERT_TRUE(log->wait_calls(1));
  // The push must carry the stored event unchanged, with the same seq and time that a poll
  // returns.
  const Json stored = tech_alert_wait(1, 7, 0, 0.2)["event"];
  std::lock_guard<std::mutex> lock(log->m);
  ASSERT_EQ(log->calls.size(), 1u);
  EXPECT_EQ(log->calls[0].channels, (std::vector<std::string>{a, b}));
  EXPECT_EQ(log->calls[0].event, stored);
  EXPECT_EQ(log->calls[0].event["orderId"], "O-1");
  // The expected name fills the 15 characters that Linux keeps of a thread name.
  EXPECT_EQ(log->calls[0].thread_name, "tavek-tech-aler");
}

TEST_F(AlertsTest, ABlockingPushDoesNotHoldUpPublishOrPolls) {
  install_gateway("https://gateway.test");
  auto log = install_push_log();
  // Set before the first publish, when no push thread exists yet, so the mutex is not needed.
  log->gate_open = false;
  tech_alert_channel_for_session("tok", 1, 7);
  const auto start = steady::now();
  publish_technician_alert(1, 7, "O-1");
  publish_technician_alert(1, 7, "O-2");
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(tech_alert_wait(1, 7, 1, 20)["event"]["orderId"], "O-2");
  EXPECT_EQ(tech_alert_channel_for_session("tok", 1, 7).size(), 43u);
  // Two calls arrive within five seconds although each is held for up to ten, so one push does not
  // queue behind another.
  ASSERT_TRUE(log->wait_calls(2));
  log->open_gate();
}

TEST_F(AlertsTest, AThrowingPushStaysInItsThread) {
  install_gateway("https://gateway.test");
  // Owned jointly with the hook, as a push thread may still use the counter when the test is over.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The call is counted before it throws. An exception that leaves a std::thread's function ends
  // the process, so the push thread has to catch it; the checks below would only notice one thrown
  // out of publish itself.
  set_alert_push([calls](std::vector<std::string>, Json) {
    ++*calls;
    throw std::runtime_error("gateway down");
  });
  tech_alert_channel_for_session("tok", 1, 7);
  EXPECT_NO_THROW(publish_technician_alert(1, 7, "O-1"));
  EXPECT_NO_THROW(publish_technician_alert(1, 7, "O-2"));
  const auto start = steady::now();
  while (calls->load() < 2 && seconds_since(start) < 5) std::this_thread::yield();
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(tech_alert_wait(1, 7, 0, 0.2)["seq"], 2);
}

TEST_F(AlertsTest, TheAlertIsStoredAndPollsWokenBeforeThePushStarts) {
  install_gateway("https://gateway.test");
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Json stored;
  };
  auto seen = std::make_shared<Seen>();
  set_alert_push([seen](std::vector<std::string>, Json) {
    // Runs inside the push. It gets the event only if the alert was stored before the push began,
    // and it would block if the publisher still held the state's mutex.
    Json stored = tech_alert_wait(1, 7, 0, 0.2);
    std::lock_guard<std::mutex> lock(seen->m);
    seen->stored = std::move(stored);
    seen->done = true;
    seen->cv.notify_all();
  });
  tech_alert_channel_for_session("tok", 1, 7);
  Json polled;
  std::thread poll([&] { polled = tech_alert_wait(1, 7, 0, 20); });
  ASSERT_TRUE(until_waiting(1));
  publish_technician_alert(1, 7, "O-1");
  poll.join();
  EXPECT_EQ(polled["event"]["orderId"], "O-1");
  // The poll and the push end independently, so the push's result needs its own wait.
  std::unique_lock<std::mutex> lock(seen->m);
  ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen->done; }));
  EXPECT_EQ(seen->stored["seq"], 1);
  EXPECT_EQ(seen->stored["event"]["orderId"], "O-1");
}

TEST_F(AlertsTest, AFreshStateAfterReset) {
  tech_alert_local_publish(1, 7, "O-1");
  tech_alert_channel_for_session("tok", 1, 7);
  // Drops records and channels together. The seq starts again at 1, which is how a phone comes to
  // ask with a since above the server's number.
  server::reset_run_time_state();
  EXPECT_EQ(tech_alert_local_publish(1, 7, "O-2")["seq"], 1);
  EXPECT_TRUE(tech_alert_channels_for(1, 7).empty());
}

}  // namespace
}  // namespace tavek::technicians
