// The built TavekProProfileGuard on a program folder: the check, the promotion with its refusals and
// confirmation, the promotion against a running server, the script beside the programs, and a
// promotion killed at its most delicate moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "platform/process.h"
#include "server/recovery/db_summary.h"
#include "tests/recovery/recovery_world.h"
#include "tests/support/program_world.h"
#include "tests/support/test_support.h"

namespace tavek::recovery {
namespace {

using namespace testing;

// Runs the built guard program as a child process on a temporary program folder and judges it by
// exit code, exact output and the files it leaves. GuardFolder gives each of its tests a fresh
// folder, guard() starts the program there, and the helpers of recovery_world.h seed the databases
// and read them back. The last two tests make their own folders, because they need a live server
// or must kill a promotion midway. Databases have to be seeded before the guard runs, and byte
// snapshots taken before it are compared afterwards.
const char* const kScript = "PROMOTE_SUBSCRIPTION_TEST_TO_NORMAL.bat";

// The guard program and its script, linked into a program folder.
void install_guard(const fs::path& folder) {
  // A hard link spares copying the program for each folder, but it fails across file systems,
  // hence the fallback to a copy. That copy_file has no error code, so a missing program throws
  // instead of leaving a folder without a guard. A linked file shares its content with the one in
  // dist_dir(), so tests must not write into it.
  for (const char* name : {"TavekProProfileGuard", kScript}) {
    std::error_code ec;
    fs::create_hard_link(tavek::testing::dist_dir() / name, folder / name, ec);
    if (ec) fs::copy_file(tavek::testing::dist_dir() / name, folder / name);
  }
}

// Starts the program from the given folder and waits for it. With the default input nothing is
// sent on stdin, which the "end of input" case relies on; the timeout turns a hang at the prompt
// into a failed run.
platform::RunResult guard(const fs::path& folder, std::vector<std::string> args,
                          const std::string& input = "", const fs::path& cwd = {}) {
  platform::RunOptions o;
  o.argv = {(folder / "TavekProProfileGuard").string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.stdin_data = input;
  o.cwd = cwd;
  o.timeout_seconds = 120;
  return platform::run(o);
}

class GuardFolder : public ::testing::Test {
 public:
  void SetUp() override {
    // site_ is only a path until this point. It lies one level below the temporary folder so that
    // tests can start the guard in the parent and pass the relative base "site".
    fs::create_directory(site_);
    install_guard(site_);
  }
  fs::path normal() const { return site_ / "tavek_v09.db"; }
  fs::path test() const { return site_ / "tavek_subscription_test.db"; }
  // Everything in the folder apart from the two installed files. The listing is recursive, so
  // backups inside subfolders and SQLite side files show up too, and comparing two results reveals
  // any file added or removed.
  std::vector<std::string> data_files() const {
    std::vector<std::string> names;
    for (const auto& n : listing(site_))
      if (n != "TavekProProfileGuard" && n != kScript) names.push_back(n);
    return names;
  }

  // Must stay declared before site_, whose initializer reads it: members are initialized in
  // declaration order.
  files::TempDir dir_{"tavek-guard-program-"};
  fs::path site_ = dir_ / "site";
};

// Built from COUNT_TABLES, so the expected report follows that list and its order.
std::string zero_counts() {
  std::string out;
  for (auto table : COUNT_TABLES) out += "  " + std::string(table) + ": 0\n";
  return out;
}

TEST_F(GuardFolder, CheckWhileTheGuardBlocks) {
  real_schema(normal());
  tenant_shell(test(), {"A1", "B2"});
  const auto before = data_files();
  // The name list alone would miss a write into an existing file, so the content of the test
  // database is kept as well.
  const std::string test_bytes = bytes(test());

  // The relative base comes back unchanged in the printed paths ("site/tavek_v09.db"), whereas
  // promote prints absolute ones.
  auto r = guard(site_, {"check", "--base", "site"}, "", dir_.path());
  // Exit code 3 goes with the BLOCK verdict: the normal database has the schema but 0 tenants, and
  // the test database has 2.
  EXPECT_EQ(r.exit_code, 3) << r.err;
  EXPECT_EQ(r.out,
            "\n=== NORMAL ===\n"
            "Path: site/tavek_v09.db\n"
            "Exists: True\n"
            "Quick check: ok\n"
            "Foreign key errors: 0\n"
            "Tenants: 0\n"
            "Operational rows: 0\n"
            "Tenant data bytes: 0\n" +
                zero_counts() +
                "\n=== SUBSCRIPTION TEST ===\n"
                "Path: site/tavek_subscription_test.db\n"
                "Exists: True\n"
                "Quick check: ok\n"
                "Foreign key errors: 0\n"
                "Tenants: 2\n"
                "Operational rows: 0\n"
                "Tenant data bytes: 0\n" +
                zero_counts() +
                "  identity: A1 مؤسسة A1\n"
                "  identity: B2 مؤسسة B2\n"
                "\nGuard: BLOCK\n"
                "Reason: normal_empty_test_has_tenants\n");
  // A check is read-only: it must not even leave a status file behind.
  EXPECT_EQ(data_files(), before);
  EXPECT_EQ(bytes(test()), test_bytes);

  // Without --base the folder is the program's own, wherever it is started from.
  r = guard(site_, {"check"}, "", "/");
  EXPECT_EQ(r.exit_code, 3);
  // Here the program prints a resolved path, so the expectation needs canonical() in case the
  // temporary folder is reached through a symbolic link.
  EXPECT_NE(r.out.find("\nPath: " + (fs::canonical(site_) / "tavek_v09.db").string() + "\n"),
            std::string::npos)
      << r.out;

  // Without a normal database the guard lets the server start.
  fs::remove(normal());
  r = guard(site_, {"check", "--base", site_.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Exists: False\nQuick check: missing\nForeign key errors: None\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\nGuard: OK\nReason: ok\n")) << r.out;
}

// Bad arguments must be refused before any work: the message goes to stderr, stdout stays empty,
// and the folder holds no data file at the end, although these runs use the default or no base.
TEST_F(GuardFolder, CommandLineErrors) {
  struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "the following arguments are required: action"},
      {{"repair"}, "argument action: invalid choice: 'repair' (choose from 'check', 'promote')"},
      {{"check", "--force"}, "unrecognized arguments: --force"},
      {{"check", "--base"}, "argument --base: expected one argument"},
  };
  for (const auto& c : cases) {
    auto r = guard(site_, c.args);
    // Code 2 is also what promote returns for an unusable test database; only the usage text on
    // stderr tells the two apart.
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("usage: TavekProProfileGuard [-h] [--base BASE] [--yes] {check,promote}\n"
                                 "TavekProProfileGuard: error: ") +
                         c.error + "\n");
  }
  auto help = guard(site_, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Tavek Pro data-profile guard"), std::string::npos);
  EXPECT_TRUE(data_files().empty());
}

// The refusal texts are compared with the end of stdout, so nothing may be printed after them.
const char* const kAbortTest = "\nABORT: قاعدة الاختبار مفقودة أو فحص سلامتها لم ينجح.\n";
const char* const kAbortEmpty = "\nABORT: قاعدة الاختبار لا تحتوي مؤسسات؛ لا يوجد شيء للترقية.\n";
const char* const kAbortMeaningful =
    "\nABORT: قاعدة التشغيل الحالية تحتوي بيانات تشغيلية فعلية. لن يتم استبدالها تلقائياً.\n"
    "استخدم مراجعة/دمج يدوي إذا كنت تقصد دمج قاعدتين نشطتين.\n";
// Ends without a line break. The answer arrives through stdin and is not echoed, so the cancel
// text follows directly on the same line; the cases therefore expect kPrompt + kCancelled.
const char* const kPrompt =
    "\nهذه العملية ستجعل محتوى قاعدة الاختبار هو قاعدة التشغيل العادية.\n"
    "سيتم إنشاء نسخ أمان قبل الاستبدال، ولن تُحذف قاعدة الاختبار.\n"
    "اكتب PROMOTE للمتابعة: ";
const char* const kCancelled = "تم الإلغاء؛ لم تتغير أي بيانات.\n";

// Each row seeds the folder, runs promote and expects either a refusal that leaves the set of
// files as it was, or a finished promotion. The refusals have distinct codes: 2 for an unusable or
// empty test database, 4 for real work in the normal one, 5 for a tenant the test lacks, and 1 for
// a missing confirmation.
TEST_F(GuardFolder, PromoteRefusalsAndConfirmation) {
  struct {
    const char* name;
    std::function<void(GuardFolder&)> make;
    std::vector<std::string> extra;
    std::string input;
    int code;
    // Compared only for rows with a nonzero code; the successful rows leave it empty.
    std::string ends_with;
    // An empty string is found in any output, so rows that don't set this pass the check without
    // effect.
    std::string shows = "";
  } cases[] = {
      {"missing test",
       [](GuardFolder&) {},
       {},
       "",
       2,
       kAbortTest,
       "=== SOURCE TEST ===\nPath: " + test().string() +
           "\nExists: False\nQuick check: missing\nForeign key errors: None\nTenants: 0\n"},
      {"damaged test",
       [](GuardFolder& t) {
         // The tenant is readable, yet one client row pointing at the absent tenant 999 is enough
         // for a refusal. Promotion is stricter here than the startup verdict, which still counts
         // the tenants of such a database.
         tenant_shell(t.test(), {"A1"});
         add_foreign_key_error(t.test());
       },
       {},
       "",
       2,
       kAbortTest},
      {"test without tenants", [](GuardFolder& t) { real_schema(t.test()); }, {}, "", 2, kAbortEmpty},
      {"meaningful normal",
       [](GuardFolder& t) {
         // Both sides hold A1, so the tenant comparison would pass; the client row in the normal
         // database is what makes it refuse.
         tenant_shell(t.test(), {"A1"});
         tenant_shell(t.normal(), {"A1"});
         add_clients(t.normal());
       },
       {},
       "",
       4,
       kAbortMeaningful},
      {"normal tenant missing from test",
       [](GuardFolder& t) {
         tenant_shell(t.test(), {"A1", "C3"});
         // Codes are compared trimmed and in upper case: " a1" matches A1 of the test database,
         // while " b2 " matches nothing and is reported as B2. The output ends there, so d4,
         // missing as well, is not named.
         tenant_shell(t.normal(), {" a1", " b2 ", "d4"});
       },
       {},
       "",
       5,
       "\nABORT: المؤسسة B2 موجودة في التشغيل وليست موجودة في الاختبار.\n"},
      {"lower-case answer",
       [](GuardFolder& t) { tenant_shell(t.test(), {"A1"}); },
       {},
       "promote\n",
       1,
       std::string(kPrompt) + kCancelled},
      {"empty line",
       [](GuardFolder& t) { tenant_shell(t.test(), {"A1"}); },
       {},
       "\n",
       1,
       std::string(kPrompt) + kCancelled},
      {"end of input",
       [](GuardFolder& t) { tenant_shell(t.test(), {"A1"}); },
       {},
       "",
       1,
       std::string(kPrompt) + kCancelled},
      {"confirmed with blanks",
       [](GuardFolder& t) { tenant_shell(t.test(), {"A1"}); },
       {},
       "  PROMOTE \n",
       0,
       ""},
      {"--yes", [](GuardFolder& t) { tenant_shell(t.test(), {"A1"}); }, {"--yes"}, "", 0, ""},
  };
  for (const auto& c : cases) {
    // The rows share one folder, so the files of the previous row go first. After a successful row
    // the names include the backup folder and then its files; remove_all deletes the folder with
    // its content and accepts the names that have already vanished.
    for (const auto& name : data_files()) fs::remove_all(site_ / name);
    c.make(*this);
    // Taken after seeding, so the comparison below covers only what the guard itself did.
    const auto before = data_files();
    std::vector<std::string> args = {"promote", "--base", site_.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = guard(site_, args, c.input);
    EXPECT_EQ(r.exit_code, c.code) << c.name << "\n" << r.out << r.err;
    if (c.code == 0) {
      EXPECT_NE(r.out.find("\nPROMOTION: OK\n"), std::string::npos) << c.name;
      // The question must appear exactly when --yes is absent. The search for its first words
      // below also catches a partly printed prompt.
      const bool asked = r.out.find(kPrompt) != std::string::npos;
      EXPECT_EQ(asked, c.extra.empty()) << c.name;
      EXPECT_EQ(r.out.find("هذه العملية") != std::string::npos, asked) << c.name;
      // The normal database did not exist in these rows, so its tenant can only have come from the
      // test database.
      EXPECT_EQ(tenant_codes(normal()), std::vector<std::string>{"A1"});
    } else {
      EXPECT_TRUE(r.out.ends_with(c.ends_with)) << c.name << "\n" << r.out;
      EXPECT_NE(r.out.find(c.shows), std::string::npos) << c.name << "\n" << r.out;
      EXPECT_EQ(data_files(), before) << c.name;
    }
  }
}

// Keeps the order in which the object yields its keys, so comparing the result also checks the
// order of the fields.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// Matches by prefix, so side files of the temporary copy count as well. Names are relative to the
// folder and must match from their first character, so only files directly in it qualify.
bool has_temporary_copy(const fs::path& folder) {
  for (const auto& name : listing(folder))
    if (name.rfind(".tavek_v09.db.promotion_tmp", 0) == 0) return true;
  return false;
}

TEST_F(GuardFolder, PromotionWritesBackupsAuditAndStatus) {
  tenant_shell(normal(), {"A1"});
  tenant_shell(test(), {"A1", "B2"});
  // Only the test database gets these two rows. Finding a count of 2 in afterNormal later shows
  // that the record describes the database after the replacement.
  run_sql(test(), "INSERT INTO tenant_settings(tenant_id) VALUES(1),(2)");
  const std::string test_bytes = bytes(test());
  // Promote prints and records resolved paths even though it is given the relative base "site"
  // below.
  const fs::path base = fs::canonical(site_);

  auto r = guard(site_, {"promote", "--base", "site", "--yes"}, "", dir_.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nPROMOTION: OK\nNormal DB: " + (base / "tavek_v09.db").string() +
                       "\nBackup folder: " + (base / "profile_guard_backups").string() +
                       "\nTest DB preserved: " + (base / "tavek_subscription_test.db").string() +
                       "\n\n=== TARGET NORMAL AFTER ===\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("=== SOURCE TEST ===\nPath: " + (base / "tavek_subscription_test.db").string()),
            std::string::npos);

  const auto backups = listing(base / "profile_guard_backups");
  // Exactly two files: one backup for each database and no SQLite side files. The listing is
  // sorted, so the test backup comes before the normal one.
  ASSERT_EQ(backups.size(), 2u);
  std::smatch m;
  // Captures the time stamp of the first backup, which the second name must repeat. The match
  // holds iterators into backups[0], so it needs a string that outlives it.
  ASSERT_TRUE(std::regex_match(
      backups[0], m, std::regex(R"(tavek_subscription_test\.db\.before_promotion_(\d{8}_\d{6})\.db)")))
      << backups[0];
  EXPECT_EQ(backups[1], "tavek_v09.db.before_promotion_" + m[1].str() + ".db");
  // Only A1: the backup was taken before the content of the test database moved in.
  EXPECT_EQ(tenant_codes(base / "profile_guard_backups" / backups[1]), std::vector<std::string>{"A1"});

  const Json audit = json::parse(bytes(base / ".tavek_profile_promotion.json"));
  EXPECT_EQ(keys(audit),
            (std::vector<std::string>{"build", "promotedAt", "source", "destination", "sourceBackup",
                                      "normalBackup", "beforeSource", "beforeNormal", "afterNormal"}));
  EXPECT_EQ(audit["build"], "RC2.11.16");
  EXPECT_TRUE(std::regex_match(audit["promotedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
  EXPECT_EQ(audit["source"], (base / "tavek_subscription_test.db").string());
  EXPECT_EQ(audit["destination"], (base / "tavek_v09.db").string());
  EXPECT_EQ(audit["sourceBackup"], (base / "profile_guard_backups" / backups[0]).string());
  EXPECT_EQ(audit["normalBackup"], (base / "profile_guard_backups" / backups[1]).string());
  EXPECT_EQ(audit["beforeNormal"]["tenants"], 1);
  EXPECT_EQ(audit["afterNormal"]["tenants"], 2);
  EXPECT_EQ(audit["afterNormal"]["counts"]["tenant_settings"], 2);

  // The status is judged after the replacement: the normal database now has 2 tenants, so nothing
  // blocks the next start.
  const Json status = json::parse(bytes(base / ".tavek_data_profile_guard.json"));
  EXPECT_EQ(status["block"], false);
  EXPECT_EQ(status["reason"], "ok");
  EXPECT_EQ(status["normal"]["tenants"], 2);
  EXPECT_EQ(tenant_codes(normal()), (std::vector<std::string>{"A1", "B2"}));
  EXPECT_EQ(bytes(test()), test_bytes);
  EXPECT_FALSE(has_temporary_copy(base));

  // Without a normal database there is nothing to back up, and the record says so.
  fs::remove(normal());
  r = guard(site_, {"promote", "--base", site_.string(), "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The whole file still parses as one object, so the second promotion replaced the record of the
  // first.
  EXPECT_EQ(json::parse(bytes(base / ".tavek_profile_promotion.json"))["normalBackup"], "");
  EXPECT_EQ(tenant_codes(normal()), (std::vector<std::string>{"A1", "B2"}));
}

TEST_F(GuardFolder, TheScriptPromotesItsOwnFolder) {
  tenant_shell(test(), {"A1"});
  const fs::path script = site_ / kScript;
  // The script is started directly despite its .bat name, so it needs the execute permission,
  // which both the hard link and the copy carry over.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  platform::RunOptions o;
  o.argv = {script.string()};
  // Started from the root folder, the script can succeed only if it finds the program and the
  // databases through its own location.
  o.cwd = "/";
  o.stdin_data = "PROMOTE\n";
  o.timeout_seconds = 120;
  auto r = platform::run(o);
  ASSERT_EQ(r.exit_code, 0) << r.start_error << r.out << r.err;
  EXPECT_NE(r.out.find("Normal DB: " + (fs::canonical(site_) / "tavek_v09.db").string() + "\n"),
            std::string::npos);
  EXPECT_EQ(tenant_codes(normal()), std::vector<std::string>{"A1"});
}

TEST(GuardProgram, ARunningServerKeepsItsDatabase) {
  tavek::testing::ProgramFolder folder;
  install_guard(folder.path());
  tavek::testing::ServerProcess server(folder, folder.environment(tavek::testing::free_port()));
  ASSERT_TRUE(server.wait_for_output("Press Ctrl+C to stop the local server."))
      << server.out() << server.err();
  // Made once the server runs on its empty normal database, so that the guard let it start.
  tenant_shell(folder / "tavek_subscription_test.db", {"A1"});
  // Read while the server is up: the promotion may not change even the main file of a database in
  // use.
  const std::string normal_bytes = bytes(folder / "tavek_v09.db");

  auto r = guard(folder.path(), {"promote", "--yes", "--base", folder.path().string()});
  EXPECT_EQ(r.exit_code, 7) << r.out << r.err;
  EXPECT_TRUE(
      r.out.ends_with("\nPROMOTION FAILED: قاعدة التشغيل مستخدمة من عملية أخرى. أغلق تافك برو ولوحة المالك "
                      "بالكامل ثم أعد المحاولة.\n"
                      "لم تُحذف قاعدة الاختبار. راجع نسخ الأمان داخل: " +
                      (fs::canonical(folder.path()) / "profile_guard_backups").string() + "\n"))
      << r.out;
  EXPECT_EQ(bytes(folder / "tavek_v09.db"), normal_bytes);
  // SQLite normally removes the write-ahead log when the last connection closes. The file may hold
  // committed pages, so a failed promotion must leave it in place.
  EXPECT_TRUE(fs::exists(folder / "tavek_v09.db-wal"));
  EXPECT_FALSE(has_temporary_copy(folder.path()));

  // A clean exit shows that the server outlived the attempt on its database.
  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

// A promotion killed when its temporary copy appears, when the copy is half written, and right after
// the normal database was replaced: the normal database is always whole, the test database is never
// touched, and the next promotion cleans up and succeeds.
TEST(GuardProgram, KilledPromotionLeavesAWholeDatabase) {
  files::TempDir seed("tavek-guard-seed-");
  tenant_shell(seed / "tavek_v09.db", {"A1"});
  tenant_shell(seed / "tavek_subscription_test.db", {"A1", "B2"});
  // The recursive query yields 1 to 50, each with 1 MiB of random data, so copying takes long
  // enough for the polling loop to catch it midway.
  run_sql(
      seed / "tavek_subscription_test.db",
      "CREATE TABLE filler(i, b); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<50)"
      " INSERT INTO filler SELECT i, randomblob(1048576) FROM n");
  const std::string test_bytes = bytes(seed / "tavek_subscription_test.db");
  // 50 blobs of 1,048,576 bytes exceed this limit only if they are in the main file. The loop
  // copies that file alone, so content left in a side file would be lost.
  ASSERT_GT(test_bytes.size(), 50u * 1024 * 1024);

  struct Moment {
    const char* name;
    // Polled in a tight loop while the promotion runs, so it must be cheap and cope with files
    // that don't exist yet.
    std::function<bool(const fs::path& site, ino_t normal_inode)> reached;
  };
  const Moment moments[] = {
      {"temporary copy appears",
       [](const fs::path& site, ino_t) { return fs::exists(site / ".tavek_v09.db.promotion_tmp"); }},
      {"temporary copy half written",
       [](const fs::path& site, ino_t) {
         std::error_code ec;
         // While the file is missing, file_size returns the largest possible number, which passes
         // the size test; the check of ec rejects that case.
         return fs::file_size(site / ".tavek_v09.db.promotion_tmp", ec) >= 25u * 1024 * 1024 && !ec;
       }},
      {"normal database replaced",
       [](const fs::path& site, ino_t inode) {
         struct stat st {};
         // A file moved into place has another inode number than the one it replaced. A rewrite in
         // place would keep the number, and the moment would never come.
         return ::stat((site / "tavek_v09.db").c_str(), &st) == 0 && st.st_ino != inode;
       }},
  };
  for (const Moment& moment : moments) {
    files::TempDir dir("tavek-guard-crash-");
    const fs::path site = dir.path();
    install_guard(site);
    fs::copy_file(seed / "tavek_v09.db", site / "tavek_v09.db");
    fs::copy_file(seed / "tavek_subscription_test.db", site / "tavek_subscription_test.db");
    // The inode has to be read before the child starts, or a quick replacement could be taken for
    // the original.
    struct stat st {};
    ASSERT_EQ(::stat((site / "tavek_v09.db").c_str(), &st), 0);

    platform::ChildOptions o;
    o.argv = {(site / "TavekProProfileGuard").string(), "promote", "--yes", "--base", site.string()};
    platform::Child child = platform::Child::start(o);
    bool killed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      if (moment.reached(site, st.st_ino)) {
        child.kill();
        killed = true;
        break;
      }
      if (child.poll()) break;
      // Yields instead of sleeping, since a sleep could step over a short moment.
      std::this_thread::yield();
    }
    // The child must be gone before the databases are examined, otherwise they could still change.
    child.wait(30);
    EXPECT_TRUE(killed) << moment.name << ": the promotion ended before the moment came";

    const Json normal = summarize_database(site / "tavek_v09.db");
    EXPECT_EQ(normal["quickCheck"], "ok") << moment.name;
    const auto codes = tenant_codes(site / "tavek_v09.db");
    // The promotion runs on between the observation and the kill, so either the old or the new
    // content is right for every moment; a mixture is not.
    EXPECT_TRUE(codes == std::vector<std::string>{"A1"} || codes == (std::vector<std::string>{"A1", "B2"}))
        << moment.name;
    if (codes.size() == 2) {
      store::Connection c(site / "tavek_v09.db");
      // Two codes mean the copy took over, so all 50 filler rows must have come with it. Selecting
      // only i leaves the large blobs out of the result.
      EXPECT_EQ(c.query("SELECT i FROM filler").size(), 50u) << moment.name;
    }
    EXPECT_EQ(bytes(site / "tavek_subscription_test.db"), test_bytes) << moment.name;

    // Runs on whatever the killed process left, possibly an unfinished temporary copy, without any
    // cleaning by hand.
    auto again = guard(site, {"promote", "--yes", "--base", site.string()});
    EXPECT_EQ(again.exit_code, 0) << moment.name << "\n" << again.out << again.err;
    EXPECT_FALSE(has_temporary_copy(site)) << moment.name;
    EXPECT_EQ(tenant_codes(site / "tavek_v09.db"), (std::vector<std::string>{"A1", "B2"})) << moment.name;
  }
}

}  // namespace
}  // namespace tavek::recovery
