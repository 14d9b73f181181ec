// The steps around every check of a typed secret: the count, the failure's audit row before or after
// it, the lock and the wait, and the success that forgets the key.
#include "server/security/secret_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/refusal.h"
#include "server/config.h"
#include "server/security/process_lock.h"
#include "server/security/throttle.h"

namespace tavek::security {
namespace {

class SecretChecks : public ::testing::Test {
 protected:
  void SetUp() override { server::install_config(server::ServerConfig::load({}, dir_.path())); }
  files::TempDir dir_;
};

// What one attempt ended in: passed, or the refusal's kind, text and members.
struct Outcome {
  bool passed = false;
  std::optional<RefusalKind> kind;
  std::string error;
  Json members;
  bool keeps_work = false;
};

TEST_F(SecretChecks, StepsCountAuditLockAndSettle) {
  clock::FixedClock fixed(1'800'000'000);
  std::vector<std::string> trail;
  auto failures = [] {
    std::lock_guard<std::recursive_mutex> g(security::process_lock());
    auto it = security::login_guards().find("role|ID|local");
    return it == security::login_guards().end() ? -1 : static_cast<int>(it->second.failures.size());
  };
  const RequestView request{nullptr, "127.0.0.1", "/api/x"};
  ThrottleRule rule{"role",  "id", "wait ",
                    "lock ", "no", [&] { trail.push_back("audit@" + std::to_string(failures())); }};
  auto attempt = [&](const std::function<SecretCheck()>& outcome) {
    Outcome out;
    try {
      run_secret_check(request, rule, [&](const SettleSuccess&) {
        trail.push_back("check");
        return outcome();
      });
      out.passed = true;
    } catch (const Refusal& r) {
      out.kind = r.kind();
      out.error = r.what();
      out.members = r.members();
      out.keeps_work = r.keeps_work();
    }
    return out;
  };
  auto failed = [] { return SecretCheck::Failed; };
  for (int i = 0; i < 4; ++i) {
    const Outcome r = attempt(failed);
    EXPECT_FALSE(r.passed);
    EXPECT_EQ(r.kind, RefusalKind::Unauthorized);
    EXPECT_EQ(r.error, "no");
    EXPECT_EQ(r.members, Json::object());
    EXPECT_TRUE(r.keeps_work);  // the failure's audit row stays
  }
  // The audit row comes before the count (the first failure sees no record yet).
  EXPECT_EQ(trail.at(1), "audit@-1");
  EXPECT_EQ(trail.at(3), "audit@1");
  // A refusal of the check's own goes through as it is, and nothing is counted.
  const Outcome answered = attempt([]() -> SecretCheck { throw Refusal(RefusalKind::Forbidden, "own"); });
  EXPECT_EQ(answered.kind, RefusalKind::Forbidden);
  EXPECT_EQ(answered.error, "own");
  EXPECT_FALSE(answered.keeps_work);
  EXPECT_EQ(failures(), 4);
  const Outcome locked = attempt(failed);
  EXPECT_EQ(locked.kind, RefusalKind::TooMany);
  EXPECT_EQ(locked.error, "lock 10 دقائق");
  EXPECT_EQ(locked.members, Json::object({{"retryAfter", 600}}));
  EXPECT_TRUE(locked.keeps_work);
  trail.clear();
  fixed.advance(100);
  const Outcome waiting = attempt([] { return SecretCheck::Passed; });
  EXPECT_EQ(waiting.kind, RefusalKind::TooMany);
  EXPECT_EQ(waiting.error, "wait 500 ثانية");
  EXPECT_EQ(waiting.members, Json::object({{"retryAfter", 500}}));
  EXPECT_TRUE(trail.empty());  // the secret is not looked at while the key is locked
  fixed.advance(500);
  // The owner sign-in's order: counted first, then audited.
  rule.count_before_audit = true;
  attempt(failed);
  EXPECT_EQ(trail.back(), "audit@1");
  // A success forgets the key at the moment the check settles it.
  int during = -2;
  run_secret_check(request, rule, [&](const SettleSuccess& settle) {
    settle();
    during = failures();
    return SecretCheck::Passed;
  });
  EXPECT_EQ(during, -1);
}

}  // namespace
}  // namespace tavek::security
