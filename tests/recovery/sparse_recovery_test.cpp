// Replacing a sparse normal database by a richer copy of the same institutions: the tests that
// decide, and the copy, the replacement and what each failure leaves behind.
#include "server/recovery/sparse_recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json_text.h"
#include "server/recovery/db_summary.h"
#include "tests/recovery/recovery_world.h"

namespace tavek::recovery {
namespace {

using namespace testing;

// Builds a summary by hand, so the rules can be tested without database files. The tenant count
// isn't derived from the codes: a case with two tenants has to pass both the count 2 and two
// codes. The foreign key count is Json so that it can also be null.
Json summary(bool exists, const char* quick, Json fk, int tenants, int rows, int data,
             std::vector<const char*> codes = {"A1"}) {
  Json ids = Json::array();
  for (const char* c : codes) ids.push_back(Json::object({{"tenant_code", c}, {"name", "n"}}));
  return Json::object({{"exists", exists},
                       {"quickCheck", quick},
                       {"foreignKeyErrors", fk},
                       {"tenants", tenants},
                       {"tenantDataBytes", data},
                       {"operationalRows", rows},
                       {"identities", ids}});
}

// Both rules are pure functions of summaries. The tables put values on each side of a limit: 4096
// characters of tenant data still make a shell and 4097 don't, while a single operational row is
// enough to end it.
TEST(SparseRecovery, ShellAndCandidateRules) {
  struct {
    const char* name;
    Json s;
    bool shell;
  } shells[] = {
      {"shell", summary(true, "ok", 0, 1, 0, 0), true},
      {"4096 characters", summary(true, "ok", 0, 1, 0, 4096), true},
      {"null foreign key count", summary(true, "ok", nullptr, 1, 0, 0), true},
      {"no foreign key member", Json::object({{"exists", true}, {"quickCheck", "ok"}, {"tenants", 2}}), true},
      {"4097 characters", summary(true, "ok", 0, 1, 0, 4097), false},
      {"one operational row", summary(true, "ok", 0, 1, 1, 0), false},
      {"damaged", summary(true, "NULL value in t.a", 0, 1, 0, 0), false},
      {"foreign key errors", summary(true, "ok", 2, 1, 0, 0), false},
      {"no tenants", summary(true, "ok", 0, 0, 0, 0), false},
      {"missing", summary(false, "missing", nullptr, 0, 0, 0), false},
  };
  for (const auto& c : shells) EXPECT_EQ(is_sparse_normal_shell(c.s), c.shell) << c.name;

  // A source without more rows must hold more data than the larger of 8192 and four times the
  // current amount. For 1000 characters, four times is 4000, so the limit is 8192 and 8193 passes.
  // For 3000 it is 12000, so 12001 passes and 12000 doesn't.
  const Json shell = summary(true, "ok", 0, 1, 0, 1000);
  const Json shell3000 = summary(true, "ok", 0, 1, 0, 3000);
  // One operational row makes the source richer even with no tenant data. The code "a1 " matches
  // "A1", so case and outer blanks don't count, but a tenant more or fewer refuses the source
  // however many rows it has.
  struct {
    const char* name;
    Json current, source;
    bool safe;
  } candidates[] = {
      {"one row richer", shell, summary(true, "ok", 0, 1, 1, 0, {"a1 "}), true},
      {"8193 against 1000", shell, summary(true, "ok", nullptr, 1, 0, 8193), true},
      {"8192 against 1000", shell, summary(true, "ok", 0, 1, 0, 8192), false},
      {"12001 against 3000", shell3000, summary(true, "ok", 0, 1, 0, 12001), true},
      {"12000 against 3000", shell3000, summary(true, "ok", 0, 1, 0, 12000), false},
      {"one more tenant", shell, summary(true, "ok", 0, 2, 5, 0, {"A1", "B2"}), false},
      {"one fewer tenant", summary(true, "ok", 0, 2, 0, 0, {"A1", "B2"}), summary(true, "ok", 0, 1, 5, 0),
       false},
      {"source damaged", shell, summary(true, "error", 0, 1, 5, 0), false},
      {"source foreign key errors", shell, summary(true, "ok", 1, 1, 5, 0), false},
      {"source missing", shell, summary(false, "missing", nullptr, 0, 0, 0, {}), false},
      {"current not a shell", summary(true, "ok", 0, 1, 1, 0), summary(true, "ok", 0, 1, 9, 0), false},
  };
  for (const auto& c : candidates)
    EXPECT_EQ(is_safe_richer_normal_candidate(c.current, c.source), c.safe) << c.name;
}

// Returns the member names in the order in which the object holds them, so comparing with a fixed
// list checks the order of the members as well as their presence.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// The members are public because the lambdas in the table of refusals change the world through a
// Recovery reference.
class Recovery : public ::testing::Test {
 public:
  void SetUp() override {
    // The backup's name carries a time of day. A fixed zone makes it the same on every machine,
    // and tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    current_ = dir_ / "tavek_v09.db";
    source_ = dir_ / "earlier" / "tavek_v09.db";
    fs::create_directories(source_.parent_path());
    tenant_shell(current_, {"A1", "B2"});
    // The same institutions as in the current database, but in another order and with one code in
    // lower case. The pair must still match, and the order {"b2", "A1"} later tells the source's
    // content from the shell's {"A1", "B2"}.
    tenant_shell(source_, {"b2", "A1"});
    add_clients(source_);
  }
  Json recover(const ReplacementHooks& hooks = {}) {
    // Reads current_ and source_ at the time of the call, so a test may point either of them
    // elsewhere first.
    return recover_sparse_normal_from_source(dir_.path(), current_, source_, hooks);
  }
  // Lies in the same folder as the current database and keeps this name even when that database is
  // called something else.
  fs::path temp() const { return dir_ / ".tavek_v09.db.sparse_recovery_tmp"; }
  fs::path audit() const { return dir_ / ".tavek_sparse_profile_recovery.json"; }

  // The backup's name and the recoveredAt member are compared with this instant, so both have to
  // come from the clock and not from the system time.
  clock::FixedClock clock_{1772356502};  // 2026-03-01T09:15:02 UTC
  files::TempDir dir_{"tavek-recovery-"};
  fs::path current_;
  fs::path source_;
};

// Two spellings of one file have to be recognised as the same, or the database would be replaced
// by itself. The result gives the canonical path, whichever spelling was passed in.
TEST_F(Recovery, SamePathByLinkOrRelativeText) {
  fs::create_symlink(current_, dir_ / "alias.db");
  const std::string before = bytes(current_);
  for (const fs::path& other : {dir_ / "alias.db", fs::relative(current_, fs::current_path())}) {
    source_ = other;
    Json r = recover();
    EXPECT_EQ(r["reason"], "same_path") << other;
    EXPECT_EQ(r["recovered"], false);
    EXPECT_EQ(r["sourcePath"], fs::canonical(current_).string());
    // A refusal has neither "backup" nor "error"; both summaries are present even here.
    EXPECT_EQ(keys(r),
              (std::vector<std::string>{"build", "recovered", "reason", "current", "source", "sourcePath"}));
  }
  // The check comes before the backup step, so not even the folder for backups is made.
  EXPECT_FALSE(fs::exists(dir_ / "profile_guard_backups"));
  EXPECT_EQ(bytes(current_), before);
}

// Each case spoils one condition of an otherwise acceptable pair. The first two make the current
// database more than a shell, and the others make the source unfit.
TEST_F(Recovery, RefusalsChangeNothing) {
  struct {
    const char* name;
    std::function<void(Recovery&)> change;
    const char* reason;
  } cases[] = {
      {"current has a row", [](Recovery& t) { add_clients(t.current_); }, "current_not_sparse"},
      {"current is richer in data", [](Recovery& t) { set_tenant_data(t.current_, 4097); },
       "current_not_sparse"},
      {"source has one tenant more", [](Recovery& t) { add_tenants(t.source_, {"C3"}); },
       "source_not_safe_richer_match"},
      {"source is no richer", [](Recovery& t) { run_sql(t.source_, "DELETE FROM clients"); },
       "source_not_safe_richer_match"},
      {"no source file", [](Recovery& t) { t.source_ = t.dir_ / "nowhere.db"; },
       "source_not_safe_richer_match"},
  };
  for (const auto& c : cases) {
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    // The framework runs SetUp once per test, so it is called by hand for each case. It also
    // resets source_, which the last case points at a file that doesn't exist.
    SetUp();
    c.change(*this);
    // Taken after the case's own change, so the comparison shows what recover() did and not what
    // the case did.
    const std::string before = bytes(current_);
    const auto files_before = listing(dir_.path());
    Json r = recover();
    EXPECT_EQ(r["reason"], c.reason) << c.name;
    EXPECT_EQ(r["recovered"], false);
    EXPECT_EQ(bytes(current_), before) << c.name;
    // The listing would show a leftover copy, log or backup folder that comparing the main file
    // can't reveal.
    EXPECT_EQ(listing(dir_.path()), files_before) << c.name;
  }
}

// The whole successful path: leftovers cleared, backup made, database replaced, result and audit
// record written.
TEST_F(Recovery, ReplacesTheShellAndRecordsIt) {
  // An earlier run that died left its copy and the copy's log behind.
  files::write_in_place(temp(), "half a copy");
  // SQLite would take a file of this name for the log of the new temporary copy, so it has to go
  // together with the old copy. The listing at the end shows that neither remains.
  files::write_in_place(fs::path(temp().string() + "-wal"), "a log of that copy");
  // The current database may have another name; its copy is still named after the normal database.
  fs::rename(current_, dir_ / "current.db");
  current_ = dir_ / "current.db";

  Json r = recover();
  EXPECT_EQ(keys(r), (std::vector<std::string>{"build", "recovered", "reason", "current", "source",
                                               "sourcePath", "backup", "after"}));
  EXPECT_EQ(r["recovered"], true);
  EXPECT_EQ(r["reason"], "safe_sparse_recovery");
  const fs::path backup =
      dir_ / "profile_guard_backups" / "tavek_v09.db.before_sparse_recovery_20260301_091502.db";
  EXPECT_EQ(r["backup"], backup.string());
  // "current" keeps the summary from before the replacement, while "after" describes the same path
  // once the richer copy is in place.
  EXPECT_EQ(r["current"]["operationalRows"], 0);
  EXPECT_EQ(r["after"]["operationalRows"], 2);
  EXPECT_EQ(r["after"]["path"], current_.string());
  // The source's order of codes is now in the current database and the shell's order is in the
  // backup, so the two contents really changed places.
  EXPECT_EQ(tenant_codes(current_), (std::vector<std::string>{"b2", "A1"}));
  EXPECT_EQ(tenant_codes(backup), (std::vector<std::string>{"A1", "B2"}));

  const Json audit_record = json::parse(bytes(audit()));
  EXPECT_EQ(keys(audit_record), (std::vector<std::string>{"build", "recoveredAt", "source", "destination",
                                                          "backup", "before", "sourceSummary", "after"}));
  EXPECT_EQ(audit_record["recoveredAt"], "2026-03-01T09:15:02+00:00");
  EXPECT_EQ(audit_record["source"], source_.string());
  EXPECT_EQ(audit_record["destination"], current_.string());
  // The audit record repeats the summaries of the result under other names: "before" is the
  // result's "current".
  EXPECT_EQ(audit_record["before"], r["current"]);
  EXPECT_EQ(audit_record["after"], r["after"]);
  EXPECT_FALSE(bytes(audit()).ends_with("\n"));
  // The full listing also proves that no temporary copy and no -wal or -shm file stays behind, and
  // that the source is still where it was.
  EXPECT_EQ(listing(dir_.path()),
            (std::vector<std::string>{
                ".tavek_sparse_profile_recovery.json", "current.db", "earlier", "earlier/tavek_v09.db",
                "profile_guard_backups",
                "profile_guard_backups/tavek_v09.db.before_sparse_recovery_20260301_091502.db"}));
}

// The source gains a tenant after it was judged but before the result is accepted. The identities
// are therefore checked again, since a decision resting on the first summaries alone would let C3
// in.
TEST_F(Recovery, SourceChangedMeanwhile) {
  const std::string before = bytes(current_);
  ReplacementHooks hooks;
  hooks.after_summaries = [this] { add_tenants(source_, {"C3"}); };
  Json r = recover(hooks);
  EXPECT_EQ(r["reason"], "recovery_failed");
  EXPECT_EQ(r["error"], "tenant identity changed during recovery");
  EXPECT_EQ(keys(r), (std::vector<std::string>{"build", "recovered", "reason", "current", "source",
                                               "sourcePath", "error"}));
  EXPECT_EQ(bytes(current_), before);
  EXPECT_FALSE(fs::exists(temp()));
  EXPECT_FALSE(fs::exists(audit()));
  // The backup was made before the change was noticed, and a failure doesn't remove it.
  EXPECT_EQ(listing(dir_ / "profile_guard_backups").size(), 1u);
}

// A fault found after the move isn't rolled back: the current path keeps the source's content. The
// result says recovered false and names no backup, and no audit record is written.
TEST_F(Recovery, FailedAfterCheckKeepsTheReplacement) {
  ReplacementHooks hooks;
  // The hook damages the database already in place, so the check of the finished file has to find
  // it, not the check of the copy.
  hooks.after_move = [this] { add_foreign_key_error(current_); };
  Json r = recover(hooks);
  EXPECT_EQ(r["reason"], "recovery_failed");
  EXPECT_EQ(r["recovered"], false);
  EXPECT_EQ(r["error"], "recovered database failed integrity check");
  EXPECT_FALSE(r.contains("backup"));
  EXPECT_EQ(tenant_codes(current_), (std::vector<std::string>{"b2", "A1"}));
  EXPECT_FALSE(fs::exists(audit()));
  EXPECT_FALSE(fs::exists(temp()));
}

// A connection in the calling process counts as a holder too, and the message then carries the
// test's own process id.
TEST_F(Recovery, ThisProcessHoldingTheDatabaseStopsTheReplacement) {
  const std::string before = bytes(current_);
  Json r;
  {
    store::Connection held(current_);
    (void)held.query("SELECT COUNT(*) FROM tenants");
    // Called inside the block because the connection closes at its end, after which nothing would
    // stop the replacement.
    r = recover();
  }
  EXPECT_EQ(r["reason"], "recovery_failed");
  EXPECT_EQ(r["error"],
            "database is in use by process " + std::to_string(::getpid()) + ": " + current_.string());
  EXPECT_EQ(bytes(current_), before);
  EXPECT_FALSE(fs::exists(temp()));
}

// By default SQLite creates a database that it can't find when opening it. A backup doing so would
// succeed with an empty copy and leave an empty source behind.
TEST(SqliteBackup, MissingSourceFailsWithoutCreatingIt) {
  files::TempDir dir("tavek-backup-");
  EXPECT_THROW(sqlite_backup(dir / "missing.db", dir / "copy.db"), std::exception);
  EXPECT_FALSE(fs::exists(dir / "missing.db"));
}

}  // namespace
}  // namespace tavek::recovery
