// The copies of an earlier installation's small files, the reading of its key file and the score
// that picks among several earlier key files by the adopted database's signed backups.
#include "server/recovery/carry_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "server/config.h"
#include "server/security/backups.h"
#include "server/security/install_key.h"
#include "server/store/db.h"
#include "server/store/server_backups.h"
#include "tests/recovery/recovery_world.h"

namespace tavek::recovery {
namespace {

using namespace testing;
using detail::CopyValidator;

const std::string kKey32 = "0123456789abcdef0123456789abcdef";
const std::string kHash = "pbkdf2_sha256$120000$00ff$abcd";

bool has_prefix(const std::string& v) { return v.rfind("pbkdf2_sha256$", 0) == 0; }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(CarryFiles, KeyReaderAndDerivedKey) {
  files::TempDir dir;
  const std::string with_line_end = kKey32 + "\n";
  const struct {
    std::string content;
    std::string read;
  } cases[] = {{kKey32, kKey32}, {kKey32.substr(0, 31), ""}, {with_line_end, with_line_end}, {"", ""}};
  for (const auto& c : cases) {
    files::atomic_write(dir / "key", c.content);
    EXPECT_EQ(detail::read_security_key_bytes(dir / "key"), c.read) << c.content.size();
  }
  EXPECT_EQ(detail::read_security_key_bytes(dir / "missing"), "");
  EXPECT_EQ(detail::read_security_key_bytes(dir.path()), "");

  // The line end is part of the key material.
  const std::string sig =
      detail::backup_signature_for_raw_key(with_line_end, 7, 3, "2026-01-01T10:00:00", "{}");
  EXPECT_EQ(sig, security::backup_signature_under(crypto::sha256(with_line_end), 7, 3, "2026-01-01T10:00:00",
                                                  "{}"));
  EXPECT_NE(sig, detail::backup_signature_for_raw_key(kKey32, 7, 3, "2026-01-01T10:00:00", "{}"));
  EXPECT_EQ(sig.size(), 64u);
}

TEST(CarryFiles, CopiesAreWholeOrNothing) {
  const CopyValidator refuse = [](const std::string&) { return false; };
  const CopyValidator throws = [](const std::string&) -> bool {
    throw std::runtime_error("validator failed");
  };
  const CopyValidator at_least_32 = [](const std::string& v) { return v.size() >= 32; };
  const struct {
    const char* name;
    bool text;
    std::optional<std::string> src;
    CopyValidator validator;
    std::optional<std::string> dest_before;
    bool copied;
    std::optional<std::string> dest_after;
  } cases[] = {
      {"hash with blanks and CR LF copied bare", true, "  " + kHash + "\r\n", has_prefix, std::nullopt, true,
       kHash},
      {"line ends read as LF", true, "a\r\nb\rc\n\n", {}, std::nullopt, true, "a\nb\nc"},
      {"byte-order mark is no white space", true, "\xEF\xBB\xBF" + kHash, has_prefix, std::nullopt, false,
       std::nullopt},
      {"text that is not UTF-8",
       true,
       std::string("pbkdf2_sha256$\xff"),
       {},
       std::nullopt,
       false,
       std::nullopt},
      {"validator answers false", false, kKey32, refuse, std::nullopt, false, std::nullopt},
      {"validator throws", true, kHash, throws, "old", false, "old"},
      {"existing dest replaced", false, kKey32 + "\r\n ", at_least_32, "old", true, kKey32 + "\r\n "},
      {"short key refused", false, kKey32.substr(1), at_least_32, "old", false, "old"},
      {"missing src", false, std::nullopt, {}, "old", false, "old"},
      {"missing src, text", true, std::nullopt, {}, std::nullopt, false, std::nullopt},
      {"empty byte copy", false, "", {}, std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    files::TempDir dir;
    if (c.src) files::write_in_place(dir / "src", *c.src);
    if (c.dest_before) files::write_in_place(dir / "dest", *c.dest_before);
    const bool copied = c.text ? detail::atomic_copy_text(dir / "src", dir / "dest", c.validator)
                               : detail::atomic_copy_bytes(dir / "src", dir / "dest", c.validator);
    EXPECT_EQ(copied, c.copied) << c.name;
    EXPECT_EQ(files::read(dir / "dest"), c.dest_after) << c.name;
    if (c.copied) {
      EXPECT_EQ(mode_of(dir / "dest"), 0600u) << c.name;
    }
    // Nothing but the source and the destination: no temporary copy is ever left behind.
    std::vector<std::string> expected;
    if (c.dest_after) expected.push_back("dest");
    if (c.src) expected.push_back("src");
    EXPECT_EQ(listing(dir.path()), expected) << c.name;
  }
  // The folder of dest is never created.
  files::TempDir dir;
  files::write_in_place(dir / "src", kKey32);
  EXPECT_FALSE(detail::atomic_copy_bytes(dir / "src", dir / "no" / "dest"));
  EXPECT_FALSE(fs::exists(dir / "no"));
}

// A backup row as an earlier installation stored it.
struct BackupRow {
  std::int64_t tenant = 1;
  std::string data = "{\"clients\":[]}";
  std::string key = kKey32;  // the raw content of the key file that signed it
  std::optional<std::string> sha256;
  std::optional<std::string> signature;
};

void insert_backups(const fs::path& db, const std::vector<BackupRow>& rows) {
  store::Connection c(db);
  std::int64_t revision = 0;
  for (const BackupRow& r : rows) {
    const std::string created = "2026-01-01T10:00:" + std::to_string(10 + revision % 50);
    ++revision;
    const std::string sha = r.sha256.value_or(security::backup_sha256(r.data));
    const std::string sig = r.signature.value_or(
        detail::backup_signature_for_raw_key(r.key, r.tenant, revision, created, r.data));
    c.execute(
        "INSERT INTO server_backups(tenant_id,created_at,revision,data_json,sha256,signature) "
        "VALUES(?,?,?,?,?,?)",
        Json::array({r.tenant, created, revision, r.data, sha, sig}));
  }
  c.commit();
}

std::vector<BackupRow> signed_rows(int n, std::int64_t tenant = 1, const std::string& key = kKey32) {
  std::vector<BackupRow> rows(static_cast<std::size_t>(n));
  for (BackupRow& r : rows) {
    r.tenant = tenant;
    r.key = key;
  }
  return rows;
}

std::string upper(std::string s) {
  for (char& ch : s)
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  return s;
}

TEST(CarryFiles, KeyFileScore) {
  const std::string other_key(40, 'o');
  const std::string data = "{\"clients\":[]}";
  struct Case {
    const char* name;
    std::function<void(const fs::path& db)> arrange;
    std::string key_file = kKey32;
    int limit = 30;
    int expected = 0;
  };
  auto shell_with = [](std::vector<BackupRow> rows) {
    return [rows](const fs::path& db) {
      tenant_shell(db, {"A1", "A2"});
      insert_backups(db, rows);
    };
  };
  std::vector<BackupRow> mixed = signed_rows(3);
  mixed[1].sha256 = "";
  mixed[2].signature = "";
  std::vector<BackupRow> wrong_hash = signed_rows(1);
  wrong_hash[0].sha256 = security::backup_sha256("{}");
  std::vector<BackupRow> upper_hex = signed_rows(2);
  upper_hex[0].sha256 = upper(security::backup_sha256(data));
  upper_hex[1].signature =
      upper(detail::backup_signature_for_raw_key(kKey32, 1, 2, "2026-01-01T10:00:11", data));
  std::vector<BackupRow> crowded = signed_rows(10, 1);
  for (const BackupRow& r : signed_rows(30, 2, other_key)) crowded.push_back(r);

  const Case cases[] = {
      {"no server_backups",
       [](const fs::path& db) { run_sql(db, "CREATE TABLE tenants(id INTEGER PRIMARY KEY)"); }},
      {"no sha256 column",
       [&](const fs::path& db) {
         run_sql(db,
                 "CREATE TABLE server_backups(id INTEGER PRIMARY KEY, tenant_id, revision, created_at, "
                 "data_json, signature)");
         store::Connection c(db);
         c.execute(
             "INSERT INTO server_backups(tenant_id,revision,created_at,data_json,signature) "
             "VALUES(1,1,'t',?,?)",
             Json::array({data, detail::backup_signature_for_raw_key(kKey32, 1, 1, "t", data)}));
         c.commit();
       }},
      {"no signature column",
       [&](const fs::path& db) {
         run_sql(db,
                 "CREATE TABLE server_backups(id INTEGER PRIMARY KEY, tenant_id, revision, created_at, "
                 "data_json, sha256)");
       }},
      {"40 signed, limit 30", shell_with(signed_rows(40)), kKey32, 30, 30},
      {"40 signed, limit 0", shell_with(signed_rows(40)), kKey32, 0, 0},
      {"newest 30 of one tenant crowd the others out", shell_with(crowded), kKey32, 30, 0},
      {"the crowding tenant's own key", shell_with(crowded), other_key, 30, 30},
      {"empty hash or signature", shell_with(mixed), kKey32, 30, 1},
      {"wrong sha256 with a good signature", shell_with(wrong_hash), kKey32, 30, 0},
      {"upper-case hex", shell_with(upper_hex), kKey32, 30, 0},
      {"another installation's key", shell_with(signed_rows(5)), other_key, 30, 0},
      {"signed under a passphrase",
       [&](const fs::path& db) {
         tenant_shell(db, {"A1"});
         const std::string derived = crypto::sha256("owner passphrase");
         store::Connection c(db);
         c.execute(
             "INSERT INTO server_backups(tenant_id,created_at,revision,data_json,sha256,signature) "
             "VALUES(1,'t',1,?,?,?)",
             Json::array({data, security::backup_sha256(data),
                          security::backup_signature_under(derived, 1, 1, "t", data)}));
         c.commit();
       },
       kKey32, 30, 0},
      {"a key file of 31 bytes", shell_with(signed_rows(5)), kKey32.substr(0, 31), 30, 0},
      {"not a database",
       [](const fs::path& db) { files::atomic_write(db, "plain text, no database at all"); }},
  };
  for (const Case& c : cases) {
    files::TempDir dir;
    c.arrange(dir / "earlier.db");
    files::atomic_write(dir / "key", c.key_file);
    EXPECT_EQ(detail::security_key_backup_match_count(dir / "earlier.db", dir / "key", c.limit), c.expected)
        << c.name;
  }
}

TEST(CarryFiles, ScoreFailuresAndTheLandedBackups) {
  files::TempDir dir;
  tenant_shell(dir / "earlier.db", {"A1"});
  insert_backups(dir / "earlier.db", signed_rows(5));
  files::atomic_write(dir / "key", kKey32);

  // A read that fails after rows matched drops the count made so far.
  detail::MatchCountHooks failing;
  failing.after_row = [](int row) {
    if (row == 2) throw std::runtime_error("disk read failed");
  };
  EXPECT_EQ(detail::security_key_backup_match_count(dir / "earlier.db", dir / "key", 30, failing), 0);
  EXPECT_EQ(detail::security_key_backup_match_count(dir / "earlier.db", dir / "key", 30), 5);

  // A key file too short to be a key is refused before the database is opened.
  files::atomic_write(dir / "short", kKey32.substr(0, 31));
  bool opened = false;
  detail::MatchCountHooks watch;
  watch.before_open = [&] { opened = true; };
  EXPECT_EQ(detail::security_key_backup_match_count(dir / "earlier.db", dir / "short", 30, watch), 0);
  EXPECT_FALSE(opened);
  EXPECT_EQ(detail::security_key_backup_match_count(dir / "missing.db", dir / "key"), 0);
  EXPECT_FALSE(fs::exists(dir / "missing.db"));

  // Backups that the server itself signed under its key file count under that file.
  const fs::path install = dir / "install";
  fs::create_directories(install);
  server::install_config(server::ServerConfig::load({}, install));
  security::reset_security_key_cache();
  tenant_shell(install / "tavek_v09.db", {"A1"});
  {
    store::Connection c(install / "tavek_v09.db");
    for (int r = 1; r <= 3; ++r)
      store::create_server_backup(c, 1, Json::object({{"clients", Json::array()}}), r, "manual", "tenant");
    c.commit();
  }
  security::reset_security_key_cache();
  EXPECT_EQ(
      detail::security_key_backup_match_count(install / "tavek_v09.db", install / ".tavek_security_key"), 3);
  EXPECT_EQ(detail::security_key_backup_match_count(install / "tavek_v09.db", dir / "key"), 0);
}

}  // namespace
}  // namespace tavek::recovery
