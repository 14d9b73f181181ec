// The built server's first start in an empty program folder beside an earlier installation: it
// takes over the database, the key that signed its backups, the owner key hash and the public
// technician address before anything else, and a start killed while it copies never leaves a
// partial database or a database without its key.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json_text.h"
#include "server/config.h"
#include "server/recovery/db_summary.h"
#include "server/recovery/earlier_installs.h"
#include "server/security/backups.h"
#include "server/security/install_key.h"
#include "tests/recovery/start_world.h"

namespace tavek::recovery {
namespace {

using namespace testing;
using tavek::testing::EarlierInstallation;
using tavek::testing::free_port;
using tavek::testing::ProgramFolder;
using tavek::testing::ServerProcess;

const char* const kTemporary = ".tavek_v09.db.adopt_tmp";

TEST(AdoptionStart, AnEmptyProgramFolderTakesOverTheEarlierInstallation) {
  ProgramFolder folder;
  EarlierInstallation e;
  e.tenants = {"TV-000001", "TV-000002"};
  e.backups = 4;
  const fs::path earlier = fs::canonical(folder.add_earlier_installation(e));
  const fs::path earlier_db = earlier / "tavek_v09.db";
  const std::int64_t quality = *detail::candidate_db_quality(earlier_db);

  const std::uint16_t port = free_port();
  {
    ServerProcess server(folder, folder.environment(port));
    ASSERT_TRUE(server.wait_for_output(kBanner)) << server.out() << server.err();
    const std::string line = "Upgrade: adopted trusted state bundle from " + earlier_db.string() +
                             " (priority=8, quality=" + std::to_string(quality) + ")\n";
    EXPECT_EQ(server.out().rfind(line, 0), 0u) << server.out();
    EXPECT_NE(
        server.out().find("\nPublic technician URL (HTTPS gateway): https://tech.example.sa/technician\n"),
        std::string::npos)
        << server.out();
    EXPECT_TRUE(serving_soon(port));
    stop(server);
  }

  EXPECT_EQ(tenant_codes(folder / "tavek_v09.db"), e.tenants);
  EXPECT_EQ(count(folder / "tavek_v09.db", "clients"), 6);
  EXPECT_EQ(bytes(folder / ".tavek_security_key"), bytes(earlier / ".tavek_security_key"));
  EXPECT_EQ(bytes(folder / ".tavek_owner_auth"), tavek::testing::earlier_owner_hash());
  EXPECT_EQ(json::parse(bytes(folder / ".tavek_remote_access.json"))["publicUrl"], "https://tech.example.sa");
  EXPECT_EQ(json::parse(bytes(folder / ".tavek_upgrade_source.json"))["sourceDb"], earlier_db.string());
  EXPECT_FALSE(fs::exists(folder / kTemporary));

  // The install key is the carried file's, so every adopted backup verifies.
  server::install_config(server::ServerConfig::load({}, folder.path()));
  security::reset_security_key_cache();
  EXPECT_EQ(security::security_key(), crypto::sha256(bytes(earlier / ".tavek_security_key")));
  {
    store::Connection c(folder / "tavek_v09.db");
    const auto rows = c.query("SELECT * FROM server_backups");
    EXPECT_EQ(rows.size(), 8u);
    for (const store::Row& r : rows) EXPECT_EQ(security::backup_integrity_status(r), "verified");
  }
  security::reset_security_key_cache();

  ServerProcess again(folder, folder.environment(free_port()));
  ASSERT_TRUE(again.wait_for_output(kBanner)) << again.out() << again.err();
  EXPECT_EQ(again.out().find("Upgrade:"), std::string::npos) << again.out();
  stop(again);
}

// A start killed when the temporary copy appears, when it is half written, and right after the
// copy took its place: the production database is then absent, or whole with the source's data and
// the source's key beside it; the source is untouched, and the next start completes or keeps it.
TEST(AdoptionStart, KilledAdoptionLeavesNoPartialDatabase) {
  struct Moment {
    const char* name;
    std::function<bool(const fs::path& base)> reached;
  };
  const Moment moments[] = {
      {"temporary copy appears", [](const fs::path& base) { return fs::exists(base / kTemporary); }},
      {"temporary copy half written",
       [](const fs::path& base) {
         std::error_code ec;
         return fs::file_size(base / kTemporary, ec) >= 25u * 1024 * 1024 && !ec;
       }},
      {"production database in place",
       [](const fs::path& base) { return fs::exists(base / "tavek_v09.db"); }},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    ProgramFolder folder;
    const fs::path earlier = folder.add_earlier_installation();
    const fs::path earlier_db = earlier / "tavek_v09.db";
    add_filler(earlier_db);
    const std::string source_digest = crypto::sha256_hex(bytes(earlier_db));
    const std::string key = bytes(earlier / ".tavek_security_key");

    const bool killed = start_killed_when(folder, [&] { return moment.reached(folder.path()); });
    EXPECT_TRUE(killed) << "the adoption ended before the moment came";

    if (fs::exists(folder / "tavek_v09.db")) {
      EXPECT_EQ(summarize_database(folder / "tavek_v09.db")["quickCheck"], "ok");
      EXPECT_EQ(count(folder / "tavek_v09.db", "clients"), 3);
      EXPECT_EQ(count(folder / "tavek_v09.db", "filler"), 50);
      EXPECT_EQ(bytes(folder / ".tavek_security_key"), key);
    }
    EXPECT_EQ(crypto::sha256_hex(bytes(earlier_db)), source_digest);

    ServerProcess again(folder, folder.environment(free_port()));
    ASSERT_TRUE(again.wait_for_output(kBanner)) << again.out() << again.err();
    stop(again);
    EXPECT_FALSE(fs::exists(folder / kTemporary));
    EXPECT_FALSE(fs::exists(folder / (std::string(kTemporary) + "-journal")));
    EXPECT_EQ(count(folder / "tavek_v09.db", "clients"), 3);
    EXPECT_EQ(count(folder / "tavek_v09.db", "filler"), 50);
    EXPECT_EQ(bytes(folder / ".tavek_security_key"), key);
  }
}

}  // namespace
}  // namespace tavek::recovery
