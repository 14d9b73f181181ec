// The rule of what an update never replaces, and the data archive written before an update.
#include "update/protected.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "update/update_config.h"

namespace tavek::update {
namespace {

namespace fs = std::filesystem;

// Paths are normalised first: backslashes become slashes, and leading slashes and dot segments are
// dropped. After that the first segment decides, with case respected, so the same name below web/
// is not protected.
TEST(IsProtected, TableOfPaths) {
  // For databases the three SQLite side files are covered by exact suffix: -wal, -shm and -journal
  // match, while -walx and .bak do not.
  const std::map<std::string, bool> cases = {
      {"updater/TavekProUpdater.exe", true},
      {"updater\\TavekProUpdater.exe", true},
      {"./backups/x.json", true},
      {"tavek_v09.db", true},
      {".tavek_security_key", true},
      {"./.tavek_security_key", true},
      {"/./updater/x", true},
      {".zatca_sandbox/tenant_1/config.json", true},
      {".zatca_production", true},
      {"qa_safety_snapshots", true},
      {"tavek_v09.db-wal", true},
      {"tavek_subscription_test.db-journal", true},
      {"tavek_subscription_test.db-shm", true},
      {"tavek_v09.db-walx", false},
      {"tavek_v09.db.bak", false},
      {".tavek_tech_gateway.json", true},
      {"profile_guard_backups/x", true},
      {".owner_auth_backups", true},
      {"web/tavek_v09.db", false},
      {"TAVEK_V09.DB", false},
      {"web/.zatca_sandbox/x", false},
      {"web/index.html", false},
      {"TavekProServer", false},
      {"", false},
  };
  for (const auto& [rel, expected] : cases) EXPECT_EQ(detail::is_protected(rel), expected) << rel;
}

// Besides the bytes it keeps what the compression test compares: the stored time, the method and
// the compressed size.
struct ArchiveMember {
  std::string bytes;
  time_t mtime = 0;
  zip_uint16_t method = 0;
  zip_uint64_t comp_size = 0;
};

// Opens with ZIP_CHECKCONS, which makes libzip apply stricter consistency checks, so a successful
// read is itself a check of the archive's structure.
std::map<std::string, ArchiveMember> read_archive(const fs::path& path) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  EXPECT_NE(z, nullptr) << "error " << error;
  std::map<std::string, ArchiveMember> out;
  // EXPECT_NE records the failure but does not stop the function, so the null handle has to be
  // caught here. The ASSERT forms cannot be used in a function that returns a value.
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // The string is sized to the uncompressed length beforehand, because zip_fread writes straight
    // into its buffer.
    ArchiveMember m{std::string(st.size, '\0'), st.mtime, st.comp_method, st.comp_size};
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, m.bytes.data(), st.size);
    zip_fclose(f);
    out[st.name] = m;
  }
  // Releases the handle without writing anything back, which is all that a read-only archive
  // needs.
  zip_discard(z);
  return out;
}

// Gives each test its own program folder. create_data_backup() takes no arguments and finds that
// folder through the installed configuration, so SetUp must install it before a test makes a
// backup.
class DataBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    UpdateConfig cfg = UpdateConfig::load({}, dir.path());
    install_update_config(cfg);
  }
  // Creates missing parent folders, since the write itself expects the folder to be there.
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((dir / rel).parent_path());
    files::write_in_place(dir / rel, bytes);
  }
  files::TempDir dir{"tavek-backup-"};
};

TEST_F(DataBackup, TakesTheProtectedEntriesUnderTheirNames) {
  put(".tavek_security_key", "key");
  put(".tavek_owner_auth", "hash");
  put(".zatca_sandbox/a/b.json", "{}");
  put("updater/TavekProUpdater", "updater");
  put("backups/2025/a.json", "[]");
  put(".owner_auth_backups/1.json", "old hash");
  // From here down to the stray log, nothing may reach the archive: downloads, rollback copies,
  // earlier data backups and program files.
  put("updates/pkg.zip", "package");
  put("update_rollback/20250101_000000/x", "saved");
  put("update_data_backups/old.zip", "old");
  put("web/index.html", "<html>");
  put("TavekProServer", "program");
  // This name is protected from replacement, but a log without its database is not archived. The
  // two rules differ here.
  put("tavek_v09.db-wal", "stray log");
  // Folders are not stored as entries of their own, so an empty one leaves no trace in the
  // archive.
  fs::create_directories(dir / "qa_safety_snapshots/empty");
  // Links are left out in three positions: to a folder and to a file inside a protected folder,
  // and as a protected name itself. Following them would bring in web files under protected names.
  fs::create_symlink(dir / "web", dir / "backups/linked");
  fs::create_symlink(dir / "web/index.html", dir / "backups/link.html");
  fs::create_symlink(dir / "web/index.html", dir / ".tavek_instance_id");

  const fs::path archive = create_data_backup();
  EXPECT_EQ(archive.parent_path(), dir / "update_data_backups");
  const auto members = read_archive(archive);
  std::map<std::string, std::string> names;
  for (const auto& [name, m] : members) names[name] = m.bytes;
  const std::map<std::string, std::string> expected = {
      {".tavek_security_key", "key"},    {".tavek_owner_auth", "hash"},
      {".zatca_sandbox/a/b.json", "{}"}, {"updater/TavekProUpdater", "updater"},
      {"backups/2025/a.json", "[]"},     {".owner_auth_backups/1.json", "old hash"},
  };
  // Compares the whole map, so an extra member fails the test just as a missing one does.
  EXPECT_EQ(names, expected);
}

TEST_F(DataBackup, EmptyFolderGivesAValidEmptyArchive) {
  put("web/index.html", "<html>");
  const fs::path archive = create_data_backup();
  // The backup still returns a path when there is nothing to save, and that file must open as an
  // archive; read_archive reports a failure otherwise.
  EXPECT_TRUE(read_archive(archive).empty());
}

TEST_F(DataBackup, DeflateLevelSixTimesAndOwnerOnlyModes) {
  std::string text;
  // The numbers repeat after 1000 lines, which gives text that compresses well but is varied
  // enough for the compression level to show in the size.
  for (int i = 0; i < 4000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the hash file\n";
  put(".tavek_owner_auth", text);
  // Thirty days back, so a member stamped with the time of the backup instead of the file's own
  // time would be noticed.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(30 * 24);
  fs::last_write_time(dir / ".tavek_owner_auth", when);
  struct stat st {};
  ::stat((dir / ".tavek_owner_auth").c_str(), &st);

  const fs::path archive = create_data_backup();
  const auto members = read_archive(archive);
  const ArchiveMember& m = members.at(".tavek_owner_auth");
  EXPECT_EQ(m.bytes, text);
  EXPECT_EQ(m.method, ZIP_CM_DEFLATE);
  // DOS times have two-second steps.
  EXPECT_LE(std::llabs(static_cast<long long>(m.mtime - st.st_mtim.tv_sec)), 2);

  // Compresses the same text directly with zlib for comparison. Negative window bits give a raw
  // deflate stream without header and checksum, the form in which ZIP stores its members, so the
  // length can be compared with comp_size.
  auto raw_deflate_size = [&](int level) {
    z_stream zs{};
    deflateInit2(&zs, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // Large enough for the worst case, so a single deflate call with Z_FINISH completes the
    // stream.
    std::string out(compressBound(text.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(text.data());
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    const auto n = zs.total_out;
    deflateEnd(&zs);
    return static_cast<zip_uint64_t>(n);
  };
  // Makes sure that the level changes the size for this text at all; without that, agreement with
  // level 6 would prove nothing.
  ASSERT_NE(raw_deflate_size(1), raw_deflate_size(9));
  EXPECT_EQ(m.comp_size, raw_deflate_size(6));

  // The mask keeps the nine permission bits and drops the special ones: 0700 is expected for the
  // folder and 0600 for the archive.
  EXPECT_EQ(fs::status(dir / "update_data_backups").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// A failing ASSERT leaves only this helper, not the calling test, which goes on with its next
// line.
void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

TEST_F(DataBackup, DatabaseIsASnapshotHoldingWhatOnlyItsLogHas) {
  const fs::path db_path = dir / "tavek_v09.db";
  sqlite3* writer = nullptr;
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &writer), SQLITE_OK);
  // Automatic checkpoints are switched off so that new rows stay in the write-ahead log.
  exec(writer,
       "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x); INSERT INTO t VALUES(1);");
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &reader), SQLITE_OK);
  // BEGIN alone takes no snapshot; the SELECT does. The open read keeps a checkpoint from moving
  // later rows into the database file, so the rows 2 and 3 inserted next exist in the log only.
  exec(reader, "BEGIN; SELECT count(*) FROM t;");
  exec(writer, "INSERT INTO t VALUES(2); INSERT INTO t VALUES(3);");
  // Confirms the starting point: with an empty log, a plain copy of the database file would pass
  // this test too.
  ASSERT_GT(fs::file_size(dir / "tavek_v09.db-wal"), 0u);

  const fs::path archive = create_data_backup();
  // The reader is released only after the backup, so the snapshot has to succeed while other
  // connections are open.
  exec(reader, "COMMIT;");
  sqlite3_close(reader);
  sqlite3_close(writer);

  const auto members = read_archive(archive);
  ASSERT_EQ(members.count("tavek_v09.db"), 1u);
  // The archived database is complete by itself, so its side files must not come along; a log from
  // another moment would not belong to it.
  EXPECT_EQ(members.count("tavek_v09.db-wal"), 0u);
  EXPECT_EQ(members.count("tavek_v09.db-shm"), 0u);
  files::TempDir out{"tavek-restored-"};
  // Restored on its own without a log. The three rows 1, 2 and 3 must be there, which gives a
  // count of 3 and a sum of 6.
  files::write_in_place(out / "restored.db", members.at("tavek_v09.db").bytes);
  sqlite3* restored = nullptr;
  ASSERT_EQ(sqlite3_open((out / "restored.db").c_str(), &restored), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(restored, "SELECT count(*), sum(x) FROM t", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 3);
  EXPECT_EQ(sqlite3_column_int(s, 1), 6);
  sqlite3_finalize(s);
  // Checks the structure of the database, not just its rows; SQLite answers with the single row
  // "ok" when it finds nothing wrong.
  sqlite3_prepare_v2(restored, "PRAGMA integrity_check", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
  sqlite3_finalize(s);
  sqlite3_close(restored);
  // The snapshot itself is gone once the archive is written.
  for (const auto& e : fs::directory_iterator(dir / "update_data_backups"))
    EXPECT_EQ(e.path().extension(), ".zip") << e.path();
}

TEST_F(DataBackup, TwoBackupsInOneSecondLeaveOneArchive) {
  // Holds the clock still, so both backups get the same time and therefore the same archive name.
  clock::FixedClock fixed(1767225600.0);
  put(".tavek_security_key", "first");
  const fs::path a = create_data_backup();
  put(".tavek_security_key", "second");
  const fs::path b = create_data_backup();
  EXPECT_EQ(a, b);
  std::size_t count = 0;
  // Adds 1 for each regular file, so a temporary file left behind would be counted too.
  for (const auto& e : fs::directory_iterator(dir / "update_data_backups")) count += e.is_regular_file();
  EXPECT_EQ(count, 1u);
  // The later backup replaces the earlier one completely; the content "first" is no longer
  // available.
  EXPECT_EQ(read_archive(b).at(".tavek_security_key").bytes, "second");
}

}  // namespace
}  // namespace tavek::update
