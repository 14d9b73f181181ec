// The recovery of a sparse production database at start-up: when it looks, which copy it takes,
// what it prints and writes after a replacement, and that a failed one changes nothing else.
#include "server/recovery/startup_recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "server/recovery/data_anchor.h"
#include "tests/recovery/continuity_world.h"

namespace tavek::recovery {
namespace {

using namespace testing;

// Adds to the shared world a reset between cases, control over file times and a captured output
// stream. The members are public because the setups of the table work on the fixture through a
// reference.
class StartupRecovery : public ContinuityWorld {
 public:
  // A fresh world: the current database a shell of A1 and B2, no anchor.
  void reset() {
    // Puts back the default environment, which the case with another profile replaces, before the
    // folders are emptied and rebuilt.
    install({});
    fs::remove_all(root() / "inst");
    fs::remove_all(root() / "home");
    fs::remove_all(root() / "elsewhere");
    fs::create_directories(base());
    tenant_shell(db(), {"A1", "B2"});
  }
  void set_mtime(const fs::path& p, long seconds) {
    // The two values are the access time and the modification time, in seconds since 1970.
    const struct utimbuf t { seconds, seconds };
    ::utime(p.c_str(), &t);
  }
  std::optional<Json> run(const ReplacementHooks& hooks = {}) {
    // The stream lives as long as the fixture, so it is emptied first and each run is judged by
    // its own output.
    out_.str("");
    return recover_sparse_production_if_available(out_, hooks);
  }
  std::ostringstream out_;
};

// Each setup changes a fresh world and returns the folder whose copy should be taken, relative to
// the root, or an empty text if nothing should happen. The loop at the end checks both outcomes in
// the same way.
TEST_F(StartupRecovery, WhenItActsAndWhichCopyItTakes) {
  using Setup = std::function<std::string(StartupRecovery&)>;  // returns the expected source ("" none)
  // Puts one row into the current database beside a usable copy. A row in the tables of company
  // profiles or tenant settings leaves it sparse, so the copy is still taken; a row in the other
  // tables used here counts as real work and stops the recovery.
  auto row_in = [](const char* table, const char* sql) -> Setup {
    return [table, sql](StartupRecovery& t) {
      t.earlier("inst/TavekPro_v1.0.5", {"A1", "B2"});
      run_sql(t.db(), std::string("PRAGMA foreign_keys=OFF;") + sql);
      return std::string(table) == "company_profiles" || std::string(table) == "tenant_settings"
                 ? "inst/TavekPro_v1.0.5"
                 : "";
    };
  };
  // The two databases differ in their amount of tenant data, and the expected outcome is computed
  // from the limits. For 4096 against 20000, the current one is just small enough and 20000
  // exceeds 4 * 4096 = 16384, so the copy is taken. With 4097 the current database is no longer
  // sparse and the size of the copy doesn't matter.
  auto data_only = [](std::size_t current, std::size_t candidate) -> Setup {
    return [current, candidate](StartupRecovery& t) {
      set_tenant_data(t.db(), current);
      set_tenant_data(t.earlier("inst/TavekPro_v1.0.5", {"A1", "B2"}, false), candidate);
      return current <= 4096 && candidate > std::max<std::size_t>(8192, 4 * current) ? "inst/TavekPro_v1.0.5"
                                                                                     : "";
    };
  };
  struct {
    const char* name;
    Setup setup;
  } cases[] = {
      {"another profile",
       [](StartupRecovery& t) {
         t.earlier("inst/TavekPro_v1.0.5", {"A1", "B2"});
         t.install({{"TAVEK_RUN_PROFILE", "subscription_test"}});
         // The test profile gets a sparse database of its own, so the refusal is due to the
         // profile and not to a missing file.
         fs::copy_file(t.db(), t.base() / "tavek_subscription_test.db");
         return "";
       }},
      {"no database file",
       [](StartupRecovery& t) {
         t.earlier("inst/TavekPro_v1.0.5", {"A1", "B2"});
         // A missing database isn't recovered here, even though a good copy lies nearby.
         fs::remove(t.db());
         return "";
       }},
      {"a client",
       row_in("clients", "INSERT INTO clients(tenant_id,item_id,payload_json) VALUES(1,'c','{}')")},
      {"an asset", row_in("assets", "INSERT INTO assets(tenant_id,item_id,payload_json) VALUES(1,'a','{}')")},
      {"an order", row_in("orders", "INSERT INTO orders(tenant_id,item_id,payload_json) VALUES(1,'o','{}')")},
      {"a contract",
       row_in("contracts", "INSERT INTO contracts(tenant_id,item_id,payload_json) VALUES(1,'k','{}')")},
      {"an event", row_in("events", "INSERT INTO events(tenant_id,seq,payload_json) VALUES(1,1,'{}')")},
      {"a technician",
       row_in("techs", "INSERT INTO techs(tenant_id,item_id,payload_json) VALUES(1,'t','{}')")},
      {"a technician account",
       row_in(
           "technician_accounts",
           "INSERT INTO technician_accounts(tenant_id,tech_id,access_code,updated_at) VALUES(1,'t','x','')")},
      {"a company profile only",
       row_in("company_profiles", "INSERT INTO company_profiles(tenant_id,payload_json) VALUES(1,'{}')")},
      {"tenant settings only", row_in("tenant_settings", "INSERT INTO tenant_settings(tenant_id) VALUES(1)")},
      {"4096 characters of data", data_only(4096, 20000)},
      {"4097 characters of data", data_only(4097, 20000)},
      {"8193 against 1000", data_only(1000, 8193)},
      {"8192 against 1000", data_only(1000, 8192)},
      {"12001 against 3000", data_only(3000, 12001)},
      {"12000 against 3000", data_only(3000, 12000)},
      {"no tenants",
       [](StartupRecovery& t) {
         // Without tenants there is no identity to match, so the copy with A1 and B2 is refused.
         run_sql(t.db(), "DELETE FROM tenants");
         t.earlier("inst/TavekPro_v1.0.5", {"A1", "B2"});
         return "";
       }},
      {"codes differing in case and blanks",
       [](StartupRecovery& t) {
         // Order, case and outer blanks of the codes don't count when the institutions are
         // compared.
         t.earlier("inst/TavekPro_v1.0.5", {" b2 ", "a1"});
         return "inst/TavekPro_v1.0.5";
       }},
      {"a tenant more",
       [](StartupRecovery& t) {
         t.earlier("inst/TavekPro_v1.0.5", {"A1", "B2", "C3"});
         return "";
       }},
      {"a tenant fewer",
       [](StartupRecovery& t) {
         t.earlier("inst/TavekPro_v1.0.5", {"A1"});
         return "";
       }},
      {"12 rows win over 10, whatever the size and age",
       [](StartupRecovery& t) {
         // This copy has more data, a higher version in its folder name and a newer file time, and
         // yet loses: the number of rows is compared first.
         const fs::path ten = t.earlier("inst/TavekPro_v1.0.4", {"A1", "B2"}, false);
         run_sql(ten,
                 "INSERT INTO clients(tenant_id,item_id,payload_json) SELECT 1,'c'||value,'{}' FROM "
                 "json_each('[1,2,3,4,5,6,7,8,9,10]')");
         set_tenant_data(ten, 50000);
         const fs::path twelve = t.earlier("inst/TavekPro_v1.0.2", {"A1", "B2"}, false);
         run_sql(twelve,
                 "INSERT INTO clients(tenant_id,item_id,payload_json) SELECT 1,'c'||value,'{}' FROM "
                 "json_each('[1,2,3,4,5,6,7,8,9,10,11,12]')");
         // A time in 2001, far older than the copy just written beside it.
         t.set_mtime(twelve, 1000000000);
         return "inst/TavekPro_v1.0.2";
       }},
      {"equal rows and bytes: the newer file",
       [](StartupRecovery& t) {
         const fs::path a = t.earlier("inst/TavekPro_v1.0.4", {"A1", "B2"});
         const fs::path b = t.earlier("inst/TavekPro_v1.0.5", {"A1", "B2"});
         // The lower version gets the later time, so the test fails if the folder name decides
         // between equal copies.
         t.set_mtime(a, 1700000000);
         t.set_mtime(b, 1600000000);
         return "inst/TavekPro_v1.0.4";
       }},
      {"anchor naming the current database",
       [](StartupRecovery& t) {
         // An anchor that names the current database offers no other copy, and the search must go
         // on to the earlier installations.
         t.write_anchor("\"" + t.db().string() + "\"");
         t.earlier("inst/TavekPro_v1.0.5", {"A1", "B2"});
         return "inst/TavekPro_v1.0.5";
       }},
      {"the anchor's copy before an equal one nearby",
       [](StartupRecovery& t) {
         const fs::path far = t.earlier("elsewhere/old", {"A1", "B2"}, true, nullptr);
         t.write_anchor("\"" + far.string() + "\"");
         const fs::path near = t.earlier("inst/TavekPro_v1.0.5", {"A1", "B2"});
         // With equal rows, data and times nothing is left to rank by, so the copy named by the
         // anchor comes first.
         t.set_mtime(far, 1600000000);
         t.set_mtime(near, 1600000000);
         return "elsewhere/old";
       }},
      {"one file reached twice through a link",
       [](StartupRecovery& t) {
         const fs::path near = t.earlier("inst/TavekPro_v1.0.5", {"A1", "B2"});
         fs::create_directories(t.root() / "elsewhere");
         fs::create_symlink(near, t.root() / "elsewhere" / "alias.db");
         // The anchor reaches the nearby copy by its link. The source must be reported under its
         // real path, not as alias.db.
         t.write_anchor("\"" + (t.root() / "elsewhere" / "alias.db").string() + "\"");
         return "inst/TavekPro_v1.0.5";
       }},
  };
  for (const auto& c : cases) {
    reset();
    const std::string expected = c.setup(*this);
    const std::optional<Json> r = run();
    if (expected.empty()) {
      // Nothing at all comes back when no replacement was tried, which differs from a result with
      // recovered false.
      EXPECT_EQ(r, std::nullopt) << c.name << ": " << (r ? json::spaced(*r) : "");
      EXPECT_EQ(out_.str(), "") << c.name;
      // No setup in this branch writes an anchor, so a file found here would come from the
      // recovery.
      EXPECT_FALSE(fs::exists(anchor())) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    // Resolved after the run, since the printed line and sourcePath both give the canonical path.
    const fs::path source = fs::canonical(root() / expected / "tavek_v09.db");
    EXPECT_EQ((*r)["recovered"], true) << c.name << ": " << json::spaced(*r);
    EXPECT_EQ((*r)["sourcePath"], source.string()) << c.name;
    EXPECT_EQ(out_.str(),
              "Data continuity: recovered sparse production profile from " + source.string() + "\n")
        << c.name;
    // After a replacement the anchor names the current database, including in the cases where it
    // named another copy before.
    EXPECT_EQ(json::parse(bytes(anchor()))["dbPath"], fs::canonical(db()).string()) << c.name;
  }
}

// A copy was found and tried, so there is a result, but the line of output and the anchor belong
// to a success and must be missing.
TEST_F(StartupRecovery, FailedReplacementPrintsAndWritesNothing) {
  reset();
  earlier("inst/TavekPro_v1.0.5", {"A1", "B2"});
  const std::string before = bytes(db());
  ReplacementHooks hooks;
  hooks.after_summaries = [] {};
  // Thrown just before the copy would take the place of the current database, whose bytes
  // therefore stay as they were.
  hooks.before_move = [] { throw std::runtime_error("disk gone"); };
  const std::optional<Json> r = run(hooks);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["recovered"], false);
  EXPECT_EQ((*r)["reason"], "recovery_failed");
  EXPECT_EQ(out_.str(), "");
  EXPECT_FALSE(fs::exists(anchor()));
  EXPECT_EQ(bytes(db()), before);
}

}  // namespace
}  // namespace tavek::recovery
