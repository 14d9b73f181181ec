/*
 * Runs the snapshot taken before an upgrade and the integrity summary against a real SQLite
 * database in a temporary folder. The snapshot tests look at the traces on disk: the copy in the
 * snapshot folder, the marker file that stops later calls, and the error log when copying fails. A
 * call without a database or with a failed copy must leave no marker, so a later call can still
 * succeed. The fixture holds the clock still, so file names, marker text and log lines can be
 * compared as exact strings.
 */
#include "server/store/startup_safety.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "server/dates.h"
#include "server/store/open_connection.h"
#include "store_world.h"

namespace tavek::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreWorld;

// Turns local calendar fields into a clock value. tm_year counts from 1900 and tm_mon from 0, so
// January 2025 is passed as 125 and 0. tm_isdst = -1 leaves the daylight saving choice to the
// conversion. The result is dereferenced directly, so the arguments must name a time that
// converts.
double local_instant(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<double>(*clock::from_local(tm));
}

class StartupSafetyTest : public StoreWorld {
 protected:
  void make_database() {
    Connection c = conn();
    c.executescript("CREATE TABLE t(x TEXT);");
    c.execute("INSERT INTO t VALUES('before upgrade')");
    c.commit();
  }
  std::vector<fs::path> snapshots() {
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code overload a missing folder yields an empty list instead of an exception.
    // The order of entries is unspecified, so callers that compare names sort first.
    for (const auto& e : fs::directory_iterator(cfg().QA_SNAPSHOT_DIR, ec)) out.push_back(e.path());
    return out;
  }

  // Built from local time, so the expected stamps hold in whatever time zone the test runs.
  clock::FixedClock clock_{local_instant(2025, 1, 31, 14, 25, 30)};
};

TEST_F(StartupSafetyTest, NoDatabaseNoSnapshot) {
  EXPECT_FALSE(create_preupgrade_snapshot());
  // A marker left here would block the snapshot once a database exists.
  EXPECT_FALSE(fs::exists(cfg().QA_PREFLIGHT_MARKER));
  EXPECT_FALSE(fs::exists(cfg().QA_SNAPSHOT_DIR));
  EXPECT_FALSE(fs::exists(cfg().DB_PATH));
}

TEST_F(StartupSafetyTest, SnapshotIsTakenOnce) {
  make_database();
  const auto taken = create_preupgrade_snapshot();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, cfg().QA_SNAPSHOT_DIR / "tavek_before_v1.1.1_20250131_142530.db");
  Connection copy(*taken);
  EXPECT_EQ(copy.query_one("SELECT x FROM t")->at("x"), "before upgrade");
  EXPECT_EQ(
      files::read(cfg().QA_PREFLIGHT_MARKER),
      R"({"version": "1.1.0", "createdAt": "2025-01-31T14:25:30", "file": "tavek_before_v1.1.1_20250131_142530.db"})");

  // A minute later a second copy would get a name ending in 142630, so it would show up as an
  // extra file rather than overwrite the first.
  clock_.advance(60);
  EXPECT_FALSE(create_preupgrade_snapshot());
  EXPECT_EQ(snapshots().size(), 1u);

  // The marker alone decides, even when the snapshots were cleared away.
  fs::remove_all(cfg().QA_SNAPSHOT_DIR);
  EXPECT_FALSE(create_preupgrade_snapshot());
  EXPECT_FALSE(fs::exists(cfg().QA_SNAPSHOT_DIR));
}

TEST_F(StartupSafetyTest, WhatAKilledCopyLeftIsRemovedAndSnapshotsStay) {
  make_database();
  fs::create_directories(cfg().QA_SNAPSHOT_DIR);
  const fs::path earlier = cfg().QA_SNAPSHOT_DIR / "tavek_before_v1.1.1_20250130_090000.db";
  backup_database(cfg().DB_PATH, earlier);
  // The unfinished copy's name is the snapshot's name with a leading dot and a .partial suffix;
  // SQLite's journal adds -journal to that.
  const fs::path partial = cfg().QA_SNAPSHOT_DIR / ".tavek_before_v1.1.1_20250130_090000.db.partial";
  files::write_in_place(partial, "half a copy");
  files::write_in_place(partial.string() + "-journal", "its journal");
  // Not the copy's: left alone.
  files::write_in_place(cfg().QA_SNAPSHOT_DIR / "notes.partial", "x");

  const auto taken = create_preupgrade_snapshot();
  ASSERT_TRUE(taken);
  auto names = snapshots();
  std::sort(names.begin(), names.end());
  // Sorted order puts notes.partial before the tavek_ names, and 20250130 before 20250131.
  EXPECT_EQ(names, (std::vector<fs::path>{cfg().QA_SNAPSHOT_DIR / "notes.partial", earlier, *taken}));
  Connection copy(*taken);
  EXPECT_EQ(copy.query_one("SELECT x FROM t")->at("x"), "before upgrade");
}

TEST_F(StartupSafetyTest, FailureGoesToTheErrorLogAndTheNextStartTriesAgain) {
  make_database();
  // A plain file at this path makes it impossible to create the folder.
  files::write_in_place(cfg().QA_SNAPSHOT_DIR, "a file where the folder belongs");
  EXPECT_FALSE(create_preupgrade_snapshot());
  EXPECT_FALSE(fs::exists(cfg().QA_PREFLIGHT_MARKER));
  const std::string log = files::read(cfg().ERROR_LOG).value_or("");
  EXPECT_TRUE(log.starts_with("[2025-01-31T14:25:30] QA pre-upgrade snapshot failed: ")) << log;
  EXPECT_TRUE(log.ends_with("\n"));
  // One newline, at the very end: the failure takes exactly one log line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  // An error log that cannot be written is no reason to fail either.
  fs::remove(cfg().ERROR_LOG);
  // A directory at the log's path cannot be opened for writing.
  fs::create_directory(cfg().ERROR_LOG);
  EXPECT_FALSE(create_preupgrade_snapshot());

  // With the obstacle gone the same call succeeds, because the failed attempts left no marker.
  fs::remove(cfg().QA_SNAPSHOT_DIR);
  EXPECT_TRUE(create_preupgrade_snapshot());
  EXPECT_TRUE(fs::exists(cfg().QA_PREFLIGHT_MARKER));
}

TEST_F(StartupSafetyTest, IntegritySummaryCountsForeignKeyViolations) {
  init_db();
  EXPECT_EQ(database_integrity_summary(), (Json{{"quickCheck", "ok"}, {"foreignKeyErrors", 0}}));

  Connection c = conn();
  c.execute("PRAGMA foreign_keys=OFF");
  c.execute("INSERT INTO clients(tenant_id,item_id,payload_json) VALUES(9,'a','{}')");
  c.execute("INSERT INTO orders(tenant_id,item_id,payload_json) VALUES(9,'b','{}')");
  c.commit();
  c.execute("PRAGMA foreign_keys=ON");
  // One client and one order point at tenant 9, which gives 2.
  EXPECT_EQ(database_integrity_summary(&c), (Json{{"quickCheck", "ok"}, {"foreignKeyErrors", 2}}));
  // The caller's connection stays open and usable.
  EXPECT_EQ(c.query_one("SELECT count(*) AS n FROM clients")->at("n"), 1);
  EXPECT_EQ(database_integrity_summary().at("foreignKeyErrors"), 2);
}

}  // namespace
}  // namespace tavek::store
