#include "server/security/throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "server/config.h"

namespace tavek::security {
namespace {

constexpr double kStart = 1'000'000.0;

RequestView from(std::string peer) { return RequestView{nullptr, std::move(peer), "/api/login"}; }

class Throttle : public ::testing::Test {
 protected:
  void SetUp() override { server::install_config(server::ServerConfig::load({}, dir_.path())); }

  // The guard records, read the way the routes never do: to see what was kept.
  static const security::LoginGuardRecord* record(const std::string& key) {
    auto& guards = security::login_guards();
    auto it = guards.find(key);
    return it == guards.end() ? nullptr : &it->second;
  }

  static void fail_times(const std::string& key, int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(login_failure(key), 0) << "failure " << i + 1;
  }

  files::TempDir dir_;
  clock::FixedClock clock_{kStart};
};

TEST_F(Throttle, FailureThatReachesTheMaximumLocksUntilTheLockRunsOut) {
  const std::string key = "owner|OWNER|127.0.0.1";
  fail_times(key, 4);
  EXPECT_EQ(login_retry_after(key), 0);
  EXPECT_EQ(login_failure(key), 600);
  EXPECT_EQ(login_retry_after(key), 600);
  clock_.advance(599.5);
  EXPECT_EQ(login_retry_after(key), 1);
  // Refusals during the lock count nothing and leave the record alone.
  EXPECT_TRUE(record(key)->failures.empty());

  clock_.advance(0.5);
  EXPECT_EQ(login_retry_after(key), 0);
  EXPECT_EQ(record(key), nullptr);
  fail_times(key, 4);
  EXPECT_EQ(login_failure(key), 600);
}

TEST_F(Throttle, SettingsFromTheEnvironmentDecideCountAndLock) {
  server::install_config(server::ServerConfig::load(
      {{"TAVEK_LOGIN_MAX_FAILURES", "3"}, {"TAVEK_LOGIN_LOCK_SECONDS", "90"}}, dir_.path()));
  const std::string key = "client|TV-1|local";
  fail_times(key, 2);
  EXPECT_EQ(login_failure(key), 90);
  EXPECT_EQ(login_retry_after(key), 90);
}

TEST_F(Throttle, RetryAfterRoundsUpExceptForAThousandth) {
  struct Case {
    double left;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {{0.0004, 1}, {5.0005, 5}, {5.2, 6}, {600.0, 600}, {59.9999, 60}};
  for (const Case& c : cases) {
    const std::string key = "owner|OWNER|10.0.0.1";
    clock::set_fixed(kStart);
    login_success(key);
    fail_times(key, 4);
    ASSERT_EQ(login_failure(key), 600);
    clock::set_fixed(kStart + 600.0 - c.left);
    EXPECT_EQ(login_retry_after(key), c.expected) << "left " << c.left;
  }
}

TEST_F(Throttle, FailureExactlyAsOldAsTheWindowStillCounts) {
  struct Case {
    double age_of_first;
    std::int64_t fifth_result;
  };
  for (const Case& c : std::vector<Case>{{600.0, 600}, {600.001, 0}}) {
    const std::string key = "client|TV-000001|local";
    clock::set_fixed(kStart);
    login_success(key);
    fail_times(key, 1);
    clock::set_fixed(kStart + c.age_of_first);
    fail_times(key, 3);
    EXPECT_EQ(login_failure(key), c.fifth_result) << "age " << c.age_of_first;
  }
}

TEST_F(Throttle, RetryAfterForgetsStaleFailures) {
  const std::string stale = "client|A|local";
  const std::string mixed = "client|B|local";
  fail_times(stale, 2);
  fail_times(mixed, 2);
  clock_.advance(300);
  fail_times(mixed, 1);
  clock_.advance(301);

  EXPECT_EQ(login_retry_after(stale), 0);
  EXPECT_EQ(record(stale), nullptr);
  EXPECT_EQ(login_retry_after(mixed), 0);
  ASSERT_NE(record(mixed), nullptr);
  EXPECT_EQ(record(mixed)->failures, std::vector<double>{kStart + 300});
}

TEST_F(Throttle, SuccessForgetsTheKey) {
  const std::string key = "technician|TV-000042:00042|local";
  fail_times(key, 4);
  login_success(key);
  EXPECT_EQ(record(key), nullptr);
  fail_times(key, 4);
}

TEST_F(Throttle, KeyJoinsRoleUpperCasedIdentityAndCaller) {
  struct Case {
    std::string role;
    Json identity;
    std::string peer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"client", "tv-000001", "192.168.1.20", "client|TV-000001|192.168.1.20"},
      {"technician", "tv-000042:00042", "127.0.0.1", "technician|TV-000042:00042|local"},
      {"client", "", "127.0.0.1", "client||local"},
      {"client", nullptr, "", "client||local"},
      {"Client-Change", 42, "", "Client-Change|42|local"},
      // The computer is one caller, whichever loopback address it uses.
      {"owner", "owner", "127.0.0.2", "owner|OWNER|local"},
      {"owner", "owner", "127.255.255.254", "owner|OWNER|local"},
      {"owner", "owner", "::1", "owner|OWNER|local"},
      {"owner", "owner", "::ffff:127.0.0.9", "owner|OWNER|local"},
      {"owner", "owner", "::ffff:192.168.1.20", "owner|OWNER|::ffff:192.168.1.20"},
      {"owner", "owner", "128.0.0.1", "owner|OWNER|128.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::login_guard_key(from(c.peer), c.role, c.identity), c.expected);
  }
  RequestView relayed = from("127.0.0.1");
  relayed.relayed = true;
  EXPECT_EQ(detail::login_guard_key(relayed, "technician", "TV-1:1"), "technician|TV-1:1|relay");
  // The logs keep naming the address itself.
  EXPECT_EQ(client_ip(from("")), "local");
  EXPECT_EQ(client_ip(from("127.0.0.2")), "127.0.0.2");
}

TEST_F(Throttle, KeysApartByRoleIdentityAndAddress) {
  const std::string locked = detail::login_guard_key(from("192.168.1.20"), "client", "TV-1");
  fail_times(locked, 4);
  ASSERT_EQ(login_failure(locked), 600);
  for (const std::string& other : {detail::login_guard_key(from("192.168.1.21"), "client", "TV-1"),
                                   detail::login_guard_key(from("192.168.1.20"), "client", "TV-2"),
                                   detail::login_guard_key(from("192.168.1.20"), "client-change", "TV-1")}) {
    EXPECT_EQ(login_retry_after(other), 0) << other;
  }
  EXPECT_EQ(login_retry_after(locked), 600);
}

TEST_F(Throttle, RecordsThatNoLongerCountAreSweptOnceAWindow) {
  fail_times("client|STALE|10.0.0.1", 2);
  clock_.advance(300);
  fail_times("client|LOCKED|10.0.0.1", 4);
  ASSERT_EQ(login_failure("client|LOCKED|10.0.0.1"), 600);
  fail_times("client|RECENT|10.0.0.1", 1);
  clock_.advance(301);
  // The first new key after a window has passed sweeps: the stale record goes, the lock (still
  // running) and the recent failure stay.
  fail_times("client|NEW|10.0.0.1", 1);
  EXPECT_EQ(record("client|STALE|10.0.0.1"), nullptr);
  EXPECT_NE(record("client|LOCKED|10.0.0.1"), nullptr);
  EXPECT_NE(record("client|RECENT|10.0.0.1"), nullptr);
  EXPECT_EQ(login_guards().size(), 3u);
  EXPECT_EQ(login_retry_after("client|LOCKED|10.0.0.1"), 299);
}

TEST_F(Throttle, AFullTableGivesUpTheExpiredThenTheOldestUnlockedNeverALock) {
  server::ServerConfig c = server::ServerConfig::load({}, dir_.path());
  c.LOGIN_GUARDS_CAP = 8;
  server::install_config(std::move(c));
  const auto key = [](const std::string& name) { return "client|" + name + "|10.0.0.1"; };
  fail_times(key("EXPIRED"), 1);
  for (int i = 1; i <= 5; ++i) {
    clock_.advance(100);
    fail_times(key("LIVE-" + std::to_string(i)), 1);
  }
  for (const char* name : {"LOCK-1", "LOCK-2"}) {
    fail_times(key(name), 4);
    ASSERT_EQ(login_failure(key(name)), 600);
  }
  clock_.advance(110);  // EXPIRED's failure has left the window; the locks still run
  ASSERT_EQ(login_guards().size(), 8u);

  // The expired record alone makes room.
  fail_times(key("NEW-1"), 1);
  EXPECT_EQ(record(key("EXPIRED")), nullptr);
  EXPECT_EQ(login_guards().size(), 8u);
  // Then the unlocked records with the oldest last failure go, down to seven eighths of the cap.
  fail_times(key("NEW-2"), 1);
  EXPECT_EQ(record(key("LIVE-1")), nullptr);
  EXPECT_NE(record(key("LIVE-2")), nullptr);
  EXPECT_EQ(login_guards().size(), 8u);
  for (const char* name : {"LOCK-1", "LOCK-2"}) EXPECT_GT(login_retry_after(key(name)), 0) << name;
}

TEST_F(Throttle, ATableFullOfLocksRefusesNewKeysUntilTheFirstLockEnds) {
  server::ServerConfig c = server::ServerConfig::load({}, dir_.path());
  c.LOGIN_GUARDS_CAP = 3;
  server::install_config(std::move(c));
  for (int i = 1; i <= 3; ++i) {
    const std::string key = "client|LOCK-" + std::to_string(i) + "|10.0.0.1";
    fail_times(key, 4);
    ASSERT_EQ(login_failure(key), 600);
    clock_.advance(10);
  }
  // Its failure could not be counted, so it is not tried at all.
  EXPECT_EQ(login_retry_after("client|NEW|10.0.0.1"), 570);
  EXPECT_EQ(login_guards().size(), 3u);
  clock_.advance(570);
  EXPECT_EQ(login_retry_after("client|NEW|10.0.0.1"), 0);
  EXPECT_EQ(record("client|LOCK-1|10.0.0.1"), nullptr);
  EXPECT_EQ(login_retry_after("client|LOCK-2|10.0.0.1"), 10);
}

TEST_F(Throttle, ClearingAnIdentityReachesEveryAddressButNoLongerRole) {
  const std::vector<std::string> keys = {"owner|OWNER|127.0.0.1", "owner|OWNER|192.168.1.20",
                                         "client|TV-000001|local", "client-change|TV-000001|local",
                                         "client|TV-000002|local"};
  for (const std::string& key : keys) fail_times(key, 1);

  clear_login_guards_for_identity("owner", "owner");
  EXPECT_EQ(record("owner|OWNER|127.0.0.1"), nullptr);
  EXPECT_EQ(record("owner|OWNER|192.168.1.20"), nullptr);

  clear_login_guards_for_identity("CLIENT", "tv-000001");
  EXPECT_EQ(record("client|TV-000001|local"), nullptr);
  EXPECT_NE(record("client-change|TV-000001|local"), nullptr);
  EXPECT_NE(record("client|TV-000002|local"), nullptr);
}

}  // namespace
}  // namespace tavek::security
