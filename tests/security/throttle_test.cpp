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

TEST_F(Throttle, KeyJoinsRoleUpperCasedIdentityAndAddress) {
  struct Case {
    std::string role;
    Json identity;
    std::string peer;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"client", "tv-000001", "192.168.1.20", "client|TV-000001|192.168.1.20"},
      {"technician", "tv-000042:00042", "127.0.0.1", "technician|TV-000042:00042|127.0.0.1"},
      {"client", "", "127.0.0.1", "client||127.0.0.1"},
      {"client", nullptr, "", "client||local"},
      {"Client-Change", 42, "", "Client-Change|42|local"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::login_guard_key(from(c.peer), c.role, c.identity), c.expected);
  }
  EXPECT_EQ(client_ip(from("")), "local");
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
