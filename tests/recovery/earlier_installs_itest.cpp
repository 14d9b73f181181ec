// The quality probe against a candidate that another program holds locked.
#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/process.h"
#include "server/recovery/earlier_installs.h"
#include "tests/recovery/recovery_world.h"

namespace tavek::recovery {
namespace {

using namespace testing;

TEST(Quality, ACandidateLockedElsewhereGivesNone) {
  files::TempDir dir;
  const fs::path db = dir / "tavek_v09.db";
  tenant_shell(db, {"A1"});
  {
    platform::Child holder = hold("lock", db, dir / "ready");
    EXPECT_EQ(detail::candidate_db_quality(db), std::nullopt);
    holder.kill();
    holder.wait(30);
  }
  EXPECT_EQ(detail::candidate_db_quality(db), 1000000);
}

}  // namespace
}  // namespace tavek::recovery
