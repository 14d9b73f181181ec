/*
 * Checks when a section commits, when it rolls back and whether it lets go of the process-wide
 * lock. Each section writes one audit row, and the count read outside it afterwards tells whether
 * the row was committed: rows marked kept raise it, rows marked dropped do not. The steps build on
 * one another, so adding or moving one shifts the counts expected after it.
 */
#include "server/store/unit_of_work.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "base/errors.h"
#include "base/refusal.h"
#include "server/security/process_lock.h"
#include "server/store/audit.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/open_connection.h"
#include "store_world.h"

namespace tavek::store {
namespace {

using UnitOfWork = testing::StoreWorld;

TEST_F(UnitOfWork, LockedSectionCommitsOrRollsBackAndAlwaysReleases) {
  init_db();
  {
    // The tenant is committed and this connection goes out of scope before the first section runs.
    Connection c = conn();
    add_tenant(c, 1, "T1");
    c.commit();
  }
  auto audits = [] {
    return conn().query_one("SELECT count(*) AS n FROM audit")->at("n").get<std::int64_t>();
  };
  // The try has to come from another thread: the lock is recursive, so the thread already holding
  // it would succeed and the probe would wrongly report it free. The join makes the result ready
  // before it is read.
  auto lock_is_free = [] {
    bool free = false;
    std::thread([&] {
      free = security::process_lock().try_lock();
      if (free) security::process_lock().unlock();
    }).join();
    return free;
  };
  // The section returns the step's own value, and the probe inside shows that the lock is held
  // while the step runs.
  const int n = locked_section([&](Connection& c) {
    EXPECT_FALSE(lock_is_free());
    audit(c, 1, "security", "x", "kept");
    return 7;
  });
  EXPECT_EQ(n, 7);
  EXPECT_EQ(audits(), 1);
  EXPECT_TRUE(lock_is_free());
  EXPECT_THROW(locked_section([](Connection& c) {
                 audit(c, 1, "security", "x", "dropped");
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_EQ(audits(), 1);
  EXPECT_TRUE(lock_is_free());
  // A refusal rolls back too, unless it keeps the work written before it.
  EXPECT_THROW(locked_section([](Connection& c) {
                 audit(c, 1, "security", "x", "dropped");
                 throw Refusal(RefusalKind::Conflict, "no");
               }),
               Refusal);
  EXPECT_EQ(audits(), 1);
  EXPECT_TRUE(lock_is_free());
  // Keeping the work changes only the commit: the refusal still reaches the caller, and the count
  // goes from 1 to 2.
  EXPECT_THROW(locked_section([](Connection& c) {
                 audit(c, 1, "security", "x", "kept");
                 throw Refusal(RefusalKind::Unauthorized, "no").keeping_work();
               }),
               Refusal);
  EXPECT_EQ(audits(), 2);
  EXPECT_TRUE(lock_is_free());
  // The section without the lock keeps the same rules and never takes the lock.
  EXPECT_THROW(unlocked_section([&](Connection& c) {
                 EXPECT_TRUE(lock_is_free());
                 audit(c, 1, "security", "x", "kept");
                 throw Refusal(RefusalKind::Invalid, "no").keeping_work();
               }),
               Refusal);
  EXPECT_EQ(audits(), 3);
  EXPECT_THROW(unlocked_section([](Connection& c) {
                 audit(c, 1, "security", "x", "dropped");
                 throw Refusal(RefusalKind::Invalid, "no");
               }),
               Refusal);
  EXPECT_EQ(audits(), 3);
  // A section that keeps what invalid refusals wrote keeps it for a ValueError, not for other kinds.
  EXPECT_THROW(locked_section(
                   [](Connection& c) {
                     audit(c, 1, "security", "x", "kept");
                     // No keeping_work() is needed here, since the section's own setting makes it
                     // commit.
                     throw ValueError("no");
                   },
                   RefusedWork::KeptWhenInvalid),
               ValueError);
  EXPECT_EQ(audits(), 4);
  EXPECT_THROW(locked_section(
                   [](Connection& c) {
                     audit(c, 1, "security", "x", "dropped");
                     // The same setting does not cover NotFound, so this row is rolled back and
                     // the count stays at 4.
                     throw Refusal(RefusalKind::NotFound, "no");
                   },
                   RefusedWork::KeptWhenInvalid),
               Refusal);
  EXPECT_EQ(audits(), 4);
  EXPECT_TRUE(lock_is_free());
}

}  // namespace
}  // namespace tavek::store
