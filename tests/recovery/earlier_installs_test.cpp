// Other installations near the program folder: which databases the search finds and in what order,
// which it must leave alone, the priority of a release and the quality score of a candidate.
#include "server/recovery/earlier_installs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "server/config.h"
#include "tests/recovery/continuity_world.h"

namespace tavek::recovery {
namespace {

using namespace testing;
using detail::candidate_db_quality;
using detail::nearby_upgrade_databases;
using detail::search_roots;
using detail::upgrade_source_priority;

// Tests plant installations with earlier() and compare the whole result of found(). That covers
// order, duplicates and the absence of the running database in one step.
class Discovery : public ContinuityWorld {
 protected:
  // The running installation: its own database and marker, so a pattern that reaches it would
  // return it if it were not excluded.
  void SetUp() override {
    ContinuityWorld::SetUp();
    tenant_shell(db(), {"A1"});
    // An empty file is enough, because a marker counts by its presence.
    files::atomic_write(base() / "TavekProServer", "");
  }
  std::vector<fs::path> found(const detail::DiscoveryHooks& hooks = {}) {
    return nearby_upgrade_databases(hooks);
  }
};

// The databases are planted in another order than they are expected, so the result cannot simply
// follow their creation.
TEST_F(Discovery, ExampleTreeInOrder) {
  const fs::path program = root() / "Apps" / "TavekPro_v1.1.1";
  fs::create_directories(program);
  files::atomic_write(program / "TavekProServer", "");
  tenant_shell(program / "tavek_v09.db", {"A1"});
  // Moves the running installation to this folder. The search then starts from Apps and the folder
  // above it instead of the fixture's own place.
  server::install_config(server::ServerConfig::load(
      {{"HOME", (root() / "home").string()}, {"LOCALAPPDATA", local().string()}}, program));
  earlier("Apps/Backup");
  earlier("Other");
  earlier("Other/TavekPro_v1.0.2");
  earlier("Apps");
  // Other/tavek_v09.db is missing on purpose: a folder with an ordinary name is searched below
  // Apps, as Backup shows, but not beside it. The release folder inside Other is reached.
  EXPECT_EQ(found(), (std::vector<fs::path>{root() / "Apps" / "tavek_v09.db",
                                            root() / "Apps" / "Backup" / "tavek_v09.db",
                                            root() / "Other" / "TavekPro_v1.0.2" / "tavek_v09.db"}));
}

TEST_F(Discovery, Markers) {
  const fs::path beside = earlier("inst/TavekPro_v1.0.5", {"A1"}, true, nullptr);
  const fs::path dir = beside.parent_path();
  EXPECT_TRUE(found().empty()) << "no marker";
  // Each marker is tried alone and removed again, so none can pass on the strength of the one
  // before.
  for (const char* marker : detail::INSTALL_MARKERS) {
    files::atomic_write(dir / marker, "");
    EXPECT_EQ(found(), std::vector<fs::path>{beside}) << marker;
    fs::remove(dir / marker);
  }
  // A folder is accepted too, so the check asks whether the name exists and not what kind of entry
  // it is.
  fs::create_directories(dir / "VERSION.txt");
  EXPECT_EQ(found(), std::vector<fs::path>{beside}) << "a folder named VERSION.txt";
}

// The anchor is a recorded path that goes ahead of the search results. It needs neither a marker
// nor a place under the roots, but duplicates and the running database are still dropped.
TEST_F(Discovery, OnceEachAndTheAnchorFirst) {
  // Patterns 2 and 6 both reach this one; the running database is reached by them too.
  const fs::path beside = earlier("inst/TavekPro_v1.0.5");
  EXPECT_EQ(found(), std::vector<fs::path>{beside});

  const fs::path far = earlier("elsewhere/a/b/c", {"A1"}, true, nullptr);
  write_anchor("\"" + far.string() + "\"");
  EXPECT_EQ(found(), (std::vector<fs::path>{far, beside})) << "anchor outside the roots, no marker";
  write_anchor("\"" + beside.string() + "\"");
  EXPECT_EQ(found(), std::vector<fs::path>{beside}) << "anchor also found by a pattern";
  write_anchor("\"" + db().string() + "\"");
  EXPECT_EQ(found(), std::vector<fs::path>{beside}) << "anchor naming the running database";
}

TEST_F(Discovery, FoldersThatCannotBeListedStopNothing) {
  const fs::path beside = earlier("inst/TavekPro_v1.0.5");
  const fs::path deeper = earlier("inst/TavekPro_v1.0.4/data");
  // The link points to itself, so resolving it fails. The next one leads from cycle back to its
  // parent and would let a careless descent run forever.
  fs::create_symlink("loop", root() / "inst" / "loop");
  fs::create_directories(root() / "inst" / "cycle");
  fs::create_directory_symlink(root() / "inst", root() / "inst" / "cycle" / "back");
  fs::create_directories(root() / "inst" / "Vanishing" / "x");
  int removed = 0;
  // Deletes the folder while the search is under way, to imitate another program removing it
  // between being found and being read.
  const std::vector<fs::path> result = found({[&](const fs::path& folder) {
    if (folder.filename() == "Vanishing") removed += static_cast<int>(fs::remove_all(folder));
  }});
  // Shows that the search really came to Vanishing; otherwise the case would pass untested.
  EXPECT_GT(removed, 0);
  EXPECT_EQ(result, (std::vector<fs::path>{beside, deeper}));
}

TEST_F(Discovery, FilesOthersCouldHavePlantedAreSkipped) {
  // Mode 0664 lets the group write, which is enough for the file to be refused.
  const fs::path writable = earlier("inst/TavekPro_v1.0.4");
  ::chmod(writable.c_str(), 0664);
  const fs::path others = earlier("inst/TavekPro_v1.0.5");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  } else {
    fs::remove(others);  // only root can give a file away; the mode case still runs
  }
  // Naming the file in the anchor must not get it past the ownership and mode checks.
  write_anchor("\"" + writable.string() + "\"");
  EXPECT_TRUE(found().empty());
  EXPECT_FALSE(detail::foreign_file_usable(writable));
  ::chmod(writable.c_str(), 0600);
  // The same file is accepted once its mode is 0600, so the mode was the reason for the refusal.
  // The folder below is refused because it is not a regular file.
  EXPECT_TRUE(detail::foreign_file_usable(writable));
  EXPECT_FALSE(detail::foreign_file_usable(root() / "inst"));
}

// The roots are the parent and the grandparent of the program folder. For /TavekPro both are "/",
// which is listed once.
TEST(SearchRoots, TwoLevelsOrOne) {
  EXPECT_EQ(search_roots("/TavekPro"), std::vector<fs::path>{"/"});
  EXPECT_EQ(search_roots("/a/TavekPro"), (std::vector<fs::path>{"/a", "/"}));
  files::TempDir dir;
  fs::create_directories(dir / "real" / "TavekPro");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // Links are resolved before going up, so the first root is real and not link. The expected paths
  // are made canonical as well, since the temporary folder may itself lie behind a link.
  EXPECT_EQ(search_roots(dir / "link" / "TavekPro"),
            (std::vector<fs::path>{fs::canonical(dir / "real"), fs::canonical(dir.path())}));
}

// Letter case is ignored and the better of the two folders wins: old_v1.1.1/TavekPro_v1.0.2 gives
// 10, not 5. Names match by their beginning, so v1.1.12 also counts as v1.1.1, while an unlisted
// release such as v1.1.0 gives 0.
TEST(Priority, FromTheFolderAndTheFolderAbove) {
  struct {
    const char* path;
    int priority;
  } cases[] = {
      {"/x/TavekPro_v1.1.1/tavek_v09.db", 10},
      {"/x/TavekPro_v1.1.12/tavek_v09.db", 10},
      {"/x/TavekPro_v1.0.5/data/tavek_v09.db", 8},
      {"/x/TavekPro_v1.0.4/tavek_v09.db", 7},
      {"/x/TAVEKPRO_V1.0.3/tavek_v09.db", 6},
      {"/x/TavekPro_v1.0.2/tavek_v09.db", 5},
      {"/x/old_v1.1.1/TavekPro_v1.0.2/tavek_v09.db", 10},
      {"/x/TavekPro_v1.0.0_Commercial_RC2/tavek_v09.db", 4},
      {"/x/TavekPro_v1.0.0_commercial_rc2_copy/tavek_v09.db", 3},
      {"/x/TavekPro_v0.9.9.26/tavek_v09.db", 1},
      {"/x/TavekPro_v1.1.0/tavek_v09.db", 0},
      {"/tavek_v09.db", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(upgrade_source_priority(c.path), c.priority) << c.path;
}

// None means that the file cannot serve as a source, while 0 is a real score for a sound database
// without tenants.
TEST(Quality, ScoreOrNone) {
  files::TempDir dir;
  auto made = [&](const char* name, const std::string& sql) {
    const fs::path p = dir / name;
    if (!sql.empty()) run_sql(p, sql);
    return p;
  };
  // An unfinished statement: the caller adds the limit and the insert. With "25) INSERT INTO
  // clients ..." the count runs from 1 while i < 25, giving 25 rows.
  const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<";
  files::atomic_write(dir / "text.db", "this is not a database\n");
  // SQLite opens a zero-length file as an empty database, so opening it is no proof that it holds
  // data.
  files::atomic_write(dir / "empty.db", "");
  const fs::path fk = dir / "fk.db";
  tenant_shell(fk, {"A1"});
  // The database has a tenant and would score, but one broken reference is enough to rule it out.
  add_foreign_key_error(fk);
  // A tenant is worth 1000000 and an audit row 1, hence 1000002 in the last row. In big.db two
  // tenants give 2000000 and the 25000000 bytes of data are capped at 20000000, together 22000000.
  struct {
    const char* name;
    fs::path path;
    std::optional<std::int64_t> quality;
  } cases[] = {
      {"text file", dir / "text.db", std::nullopt},
      {"empty file", dir / "empty.db", std::nullopt},
      {"no file", dir / "none.db", std::nullopt},
      {"one foreign-key violation", fk, std::nullopt},
      {"no tenants table", made("notenants.db", "CREATE TABLE clients(x)"), std::nullopt},
      {"empty tenants", made("zero.db", "CREATE TABLE tenants(id INTEGER PRIMARY KEY)"), 0},
      {"every term",
       made("every.db",
            "CREATE TABLE tenants(id INTEGER PRIMARY KEY); INSERT INTO tenants VALUES(1);"
            "CREATE TABLE tenant_meta(tenant_id, revision); INSERT INTO tenant_meta VALUES(1,3);"
            "CREATE TABLE clients(x); CREATE TABLE orders(x);" +
                rows + "25) INSERT INTO clients SELECT i FROM n;" + rows +
                "15) INSERT INTO orders SELECT i FROM n;"
                "CREATE TABLE tenant_data(data_json); INSERT INTO tenant_data VALUES(printf('%5000s',''));"
                "CREATE TABLE server_backups(id); INSERT INTO server_backups VALUES(1),(2);"
                "CREATE TABLE audit(id);" +
                rows + "700) INSERT INTO audit SELECT i FROM n;"),
       1405840},
      {"capped data",
       made("big.db",
            "CREATE TABLE tenants(id INTEGER PRIMARY KEY); INSERT INTO tenants VALUES(1),(2);"
            "CREATE TABLE tenant_data(data_json); INSERT INTO tenant_data VALUES(zeroblob(25000000))"),
       22000000},
      {"tenants and audit only",
       made("few.db",
            "CREATE TABLE tenants(id INTEGER PRIMARY KEY); INSERT INTO tenants VALUES(1);"
            "CREATE TABLE audit(id); INSERT INTO audit VALUES(1),(2)"),
       1000002},
  };
  for (const auto& c : cases) EXPECT_EQ(candidate_db_quality(c.path), c.quality) << c.name;
  // An ordinary SQLite open creates a missing file, so the probe has to open without that.
  EXPECT_FALSE(fs::exists(dir / "none.db")) << "the probe created a database";
}

}  // namespace
}  // namespace tavek::recovery
