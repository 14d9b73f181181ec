// The built server beside a real earlier installation: a sparse production database is replaced by
// the earlier installation's copy of the same institutions at start, and a start killed in the
// middle of that replacement never leaves a broken database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "server/recovery/db_summary.h"
#include "tests/recovery/start_world.h"

namespace tavek::recovery {
namespace {

using namespace testing;
using tavek::testing::EarlierInstallation;
using tavek::testing::free_port;
using tavek::testing::ProgramFolder;
using tavek::testing::ServerProcess;

const char* const kRecovered = "Data continuity: recovered sparse production profile from ";
const std::vector<std::string> kCodes = {"TV-000001", "TV-000002"};

const char* const kTemporary = ".tavek_v09.db.sparse_recovery_tmp";

TEST(Continuity, AShellIsRecoveredFromTheEarlierInstallationAtStart) {
  ProgramFolder folder;
  EarlierInstallation e;
  e.tenants = kCodes;
  const fs::path earlier = folder.add_earlier_installation(e) / "tavek_v09.db";
  tenant_shell(folder / "tavek_v09.db", kCodes);

  const std::uint16_t port = free_port();
  {
    ServerProcess server(folder, folder.environment(port));
    ASSERT_TRUE(server.wait_for_output(kBanner)) << server.out() << server.err();
    const std::string line = kRecovered + fs::canonical(earlier).string() + "\n";
    EXPECT_EQ(server.out().rfind(line, 0), 0u) << server.out();
    EXPECT_TRUE(serving_soon(port));
    stop(server);
  }
  EXPECT_EQ(tenant_codes(folder / "tavek_v09.db"), kCodes);
  EXPECT_EQ(count(folder / "tavek_v09.db", "clients"), 6);
  EXPECT_EQ(count(folder / "tavek_v09.db", "orders"), 6);
  const auto backups = listing(folder / "profile_guard_backups");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(count(folder / "profile_guard_backups" / backups[0], "clients"), 0);
  const Json record = json::parse(bytes(folder / ".tavek_sparse_profile_recovery.json"));
  EXPECT_EQ(record["source"], fs::canonical(earlier).string());
  const Json anchor = json::parse(bytes(folder.anchor_file()));
  EXPECT_EQ(anchor["dbPath"], fs::canonical(folder / "tavek_v09.db").string());
  EXPECT_EQ(anchor["operationalRows"], summarize_database(earlier)["operationalRows"]);
  EXPECT_GE(anchor["operationalRows"].get<std::int64_t>(), 12);
  for (const fs::path& p : {folder / "tavek_v09.db", folder.anchor_file()}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << p;
  }

  ServerProcess again(folder, folder.environment(free_port()));
  ASSERT_TRUE(again.wait_for_output(kBanner)) << again.out() << again.err();
  EXPECT_EQ(again.out().find("Data continuity"), std::string::npos) << again.out();
  stop(again);
}

// A start killed when the temporary copy appears, when it is half written, and right after the
// production database was replaced: the database is whole each time, either the shell or the copy,
// and the next start completes the recovery or keeps it, leaving no temporary copy.
TEST(Continuity, KilledRecoveryLeavesAWholeDatabase) {
  struct Moment {
    const char* name;
    std::function<bool(const fs::path& base, ino_t shell_inode)> reached;
  };
  const Moment moments[] = {
      {"temporary copy appears", [](const fs::path& base, ino_t) { return fs::exists(base / kTemporary); }},
      {"temporary copy half written",
       [](const fs::path& base, ino_t) {
         std::error_code ec;
         return fs::file_size(base / kTemporary, ec) >= 25u * 1024 * 1024 && !ec;
       }},
      {"production database replaced",
       [](const fs::path& base, ino_t inode) {
         struct stat st {};
         return ::stat((base / "tavek_v09.db").c_str(), &st) == 0 && st.st_ino != inode;
       }},
  };
  for (const Moment& moment : moments) {
    ProgramFolder folder;
    EarlierInstallation e;
    e.tenants = kCodes;
    const fs::path earlier = folder.add_earlier_installation(e) / "tavek_v09.db";
    add_filler(earlier);
    tenant_shell(folder / "tavek_v09.db", kCodes);
    struct stat st {};
    ASSERT_EQ(::stat((folder / "tavek_v09.db").c_str(), &st), 0);

    const bool killed = start_killed_when(folder, [&] { return moment.reached(folder.path(), st.st_ino); });
    EXPECT_TRUE(killed) << moment.name << ": the recovery ended before the moment came";

    const Json summary = summarize_database(folder / "tavek_v09.db");
    EXPECT_EQ(summary["quickCheck"], "ok") << moment.name;
    EXPECT_EQ(tenant_codes(folder / "tavek_v09.db"), kCodes) << moment.name;
    const std::int64_t clients = count(folder / "tavek_v09.db", "clients");
    EXPECT_TRUE(clients == 0 || clients == 6) << moment.name << ": " << clients;
    if (clients == 6) {
      EXPECT_EQ(count(folder / "tavek_v09.db", "filler"), 50) << moment.name;
    }

    ServerProcess again(folder, folder.environment(free_port()));
    ASSERT_TRUE(again.wait_for_output(kBanner)) << moment.name << again.out() << again.err();
    stop(again);
    EXPECT_FALSE(fs::exists(folder / kTemporary)) << moment.name;
    EXPECT_EQ(count(folder / "tavek_v09.db", "clients"), 6) << moment.name;
    EXPECT_EQ(count(folder / "tavek_v09.db", "filler"), 50) << moment.name;
  }
}

}  // namespace
}  // namespace tavek::recovery
