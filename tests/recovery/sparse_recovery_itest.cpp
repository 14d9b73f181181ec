// The replacement against another program that has the database open, or has just died with
// writes left only in the database's log.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/files.h"
#include "platform/process.h"
#include "server/recovery/db_summary.h"
#include "server/recovery/sparse_recovery.h"
#include "tests/recovery/recovery_world.h"
#include "tests/support/test_support.h"

namespace tavek::recovery {
namespace {

using namespace testing;

// Both databases hold tenant A1, and the source also gets clients, so the pair itself qualifies
// for a replacement. A refusal in these tests therefore comes from the other process or from a
// hook, not from the candidate rules.
class HeldDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    current_ = dir_ / "tavek_v09.db";
    source_ = dir_ / "source.db";
    tenant_shell(current_, {"A1"});
    tenant_shell(source_, {"A1"});
    add_clients(source_);
  }
  files::TempDir dir_{"tavek-held-"};
  fs::path current_;
  fs::path source_;
};

TEST_F(HeldDatabase, AnotherHolderStopsTheReplacementBeforeAnyFileIsTouched) {
  // In WAL mode SQLite keeps -wal and -shm files beside the main file while a connection is open.
  // The test needs both, to see that a refused replacement leaves them in place.
  run_sql(current_, "PRAGMA journal_mode=WAL");
  platform::Child holder = hold("open", current_, dir_ / "ready");
  const fs::path wal = current_.string() + "-wal";
  const fs::path shm = current_.string() + "-shm";
  ASSERT_TRUE(fs::exists(wal) && fs::exists(shm));
  // Read once the holder has the database open, so the later comparison isn't disturbed by what
  // opening it writes.
  const std::string main_bytes = bytes(current_), wal_bytes = bytes(wal);

  Json r = recover_sparse_normal_from_source(dir_.path(), current_, source_);
  EXPECT_EQ(r["reason"], "recovery_failed");
  // The message names the holder by its process id, so whoever reads it can tell which program to
  // stop.
  EXPECT_EQ(r["error"],
            "database is in use by process " + std::to_string(holder.pid()) + ": " + current_.string());
  EXPECT_EQ(bytes(current_), main_bytes);
  EXPECT_EQ(bytes(wal), wal_bytes);
  EXPECT_TRUE(fs::exists(shm));  // its content is the holder's shared index, which readers touch
  // The refusal comes before the temporary copy exists, or at least leaves none behind.
  EXPECT_FALSE(fs::exists(dir_ / ".tavek_v09.db.sparse_recovery_tmp"));
  holder.kill();
  holder.wait(10);
}

TEST_F(HeldDatabase, WritesOnlyInTheLogSurviveAFailedMove) {
  // A separate program makes the write and ends. The non-empty -wal asserted below shows that its
  // work is still in the log when the recovery begins.
  platform::RunOptions o;
  o.argv = {tavek::testing::fake_path("hold_db").string(), "wal", current_.string(),
            "INSERT INTO audit(at,actor,action,detail) VALUES('2026-01-01T10:00:00','system','x','only in "
            "the log')"};
  o.timeout_seconds = 30;
  ASSERT_TRUE(platform::run(o).ok());
  const fs::path wal = current_.string() + "-wal";
  ASSERT_GT(fs::file_size(wal), 0u);

  ReplacementHooks hooks;
  // The text of a thrown exception becomes the "error" member of the result; the caller gets a
  // record and not the exception.
  hooks.before_move = [] { throw std::runtime_error("the move was refused"); };
  Json r = recover_sparse_normal_from_source(dir_.path(), current_, source_, hooks);
  EXPECT_EQ(r["reason"], "recovery_failed");
  EXPECT_EQ(r["error"], "the move was refused");
  // The log is folded into the main file before the move is tried. If the log were merely deleted,
  // a failed move would lose the audit row.
  EXPECT_FALSE(fs::exists(wal));
  // The main file alone now holds the row.
  fs::copy_file(current_, dir_ / "main_only.db");
  // The copy has a new name and no -wal beside it, so SQLite can't find the row anywhere but in
  // the main file.
  store::Connection c(dir_ / "main_only.db");
  EXPECT_EQ(c.query("SELECT detail FROM audit WHERE detail='only in the log'").size(), 1u);
  EXPECT_EQ(tenant_codes(current_), std::vector<std::string>{"A1"});
}

TEST_F(HeldDatabase, ALockHeldElsewhereIsReportedInTheSummary) {
  platform::Child holder = hold("lock", current_, dir_ / "ready");
  // The lock is reported inside the summary and doesn't throw, and "meaningful" is then false
  // although the database has a tenant.
  Json s = summarize_database(current_);
  EXPECT_EQ(s["quickCheck"], "error");
  EXPECT_EQ(s["error"], "database is locked");
  EXPECT_EQ(s["meaningful"], false);
  holder.kill();
  holder.wait(10);
}

}  // namespace
}  // namespace tavek::recovery
