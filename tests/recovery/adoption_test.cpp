// The adoption of an earlier installation by a program folder without a database: which one is
// taken, what is carried over beside its database, what is written and printed, and that a failed
// adoption leaves no database behind.
#include "server/recovery/adoption.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/recovery/carry_files.h"
#include "server/recovery/db_summary.h"
#include "server/recovery/earlier_installs.h"
#include "server/recovery/sparse_recovery.h"
#include "server/security/owner_key.h"
#include "tests/recovery/continuity_world.h"
#include "tests/support/earlier_installation.h"

namespace tavek::recovery {
namespace {

using namespace testing;
using tavek::testing::EarlierInstallation;
using tavek::testing::kEarlierPublicUrl;

// These names are joined to an earlier installation's folder and to base() alike, because a
// carried file keeps its name.
const char* const kKeyName = ".tavek_security_key";
const char* const kOwnerName = ".tavek_owner_auth";
const char* const kRemoteName = ".tavek_remote_access.json";
const char* const kMarkerName = ".tavek_upgrade_source.json";

// Gives the permission bits alone, without the file type. A file that cannot be examined gives 0,
// so a missing file fails a comparison with 0600 instead of passing unnoticed.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The result stays optional so that an absent file differs from an empty one, and a file absent
// both before and after an adoption compares equal.
std::optional<std::string> read(const fs::path& p) { return files::read(p); }

// Sets a file's modification time to the given epoch seconds (fractions kept).
void set_time(const fs::path& p, double seconds) {
  // The cast drops the fraction, which then returns as nanoseconds: 1000.25 becomes 1000 s and
  // 250000000 ns. Only the modification time gets the fraction. The seconds must not be negative,
  // or the nanoseconds would be too.
  const auto whole = static_cast<time_t>(seconds);
  const timespec times[2] = {{whole, 0},
                             {whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)}};
  // A failed ASSERT returns from this helper only. The caller's arrangement goes on, with the
  // failure recorded against the test.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// A table name cannot be bound as an SQL parameter, so it is pasted into the statement. Pass fixed
// names only.
std::int64_t count(const fs::path& db, const std::string& table) {
  store::Connection c(db);
  return c.query_one("SELECT COUNT(*) AS n FROM " + table)->at("n").get<std::int64_t>();
}

// The helpers are public because the table's lambdas call them through an Adoption&, which would
// not reach protected members from inside a derived test class.
class Adoption : public ContinuityWorld {
 public:
  // fs::canonical throws for a path that does not exist, so call this only after base() has been
  // created again in the wiped tree. The resolved form matters because paths are compared with the
  // returned, printed and recorded ones.
  fs::path inst() const { return fs::canonical(root() / "inst"); }
  fs::path lay_out(EarlierInstallation e) { return tavek::testing::lay_out_earlier_installation(inst(), e); }
  // A database with none of the three companion files, which gives a completeness of 0.
  EarlierInstallation bare(const std::string& folder, int clients = 3) {
    EarlierInstallation e;
    e.folder = folder;
    e.clients = clients;
    e.key_file = e.owner_file = e.remote_access_file = false;
    return e;
  }
  // Leaves the companion files at their defaults, so a case starts from a complete folder and
  // removes or spoils just the piece it is about.
  EarlierInstallation full(const std::string& folder, int clients = 3) {
    EarlierInstallation e;
    e.folder = folder;
    e.clients = clients;
    return e;
  }
};

// What happens to the owner key hash. With source, both the file and the hash in force become the
// source's. With environment, the file is still carried over, but the hash in force remains the
// one from TAVEK_ADMIN_KEY_HASH.
enum class OwnerHash { unchanged, source, environment };

// One case of the table. Rows are filled by position, so the order of the fields matters. The
// defaults describe a start that adopts nothing, which is why such rows end after arrange or env.
struct Row {
  const char* name;
  std::function<void(Adoption&)> arrange;
  platform::Environment env = {};
  // The adopted database relative to the installations' folder; none when nothing is adopted.
  std::optional<std::string> source = std::nullopt;
  int priority = 0;
  // One point for a usable key file and one for a usable owner key hash beside the source
  // database. The remote-access file adds nothing: a full folder whose publicUrl is refused still
  // scores 2.
  int completeness = 0;
  // The folder whose key file becomes this installation's; none: the key file stays as it was.
  std::optional<std::string> key_from = std::nullopt;
  OwnerHash owner = OwnerHash::unchanged;
  // True when this installation's remote-access file is written anew from the source's address;
  // false means that the file must stay exactly as it was, or stay absent.
  bool migrated = false;
};

const char* const kEnvHash = "pbkdf2_sha256$1$aa$bb";

void write(const fs::path& p, const std::string& content) { files::write_in_place(p, content); }

// Signs the newest n backups of db again under the key file of another installation.
void resign_newest(const fs::path& db, int n, const fs::path& key_file) {
  // The key file must exist, since the result is dereferenced unchecked.
  const std::string raw = *files::read(key_file);
  store::Connection c(db);
  // Newest means the highest id here. The signature covers the tenant, revision, creation time and
  // data, so the query must fetch all four for every backup it signs again.
  for (const store::Row& r : c.query(
           "SELECT id,tenant_id,revision,created_at,data_json FROM server_backups ORDER BY id DESC LIMIT ?",
           Json::array({n}))) {
    c.execute(
        "UPDATE server_backups SET signature=? WHERE id=?",
        Json::array({detail::backup_signature_for_raw_key(
                         raw, r.at("tenant_id").get<std::int64_t>(), r.at("revision").get<std::int64_t>(),
                         r.at("created_at").get<std::string>(), r.at("data_json").get<std::string>()),
                     r.at("id")}));
  }
  c.commit();
}

TEST_F(Adoption, WhatIsTakenAndFromWhere) {
  const std::string v105 = "TavekPro_v1.0.5/tavek_v09.db";
  // Ranks with the same priority, 8, as TavekPro_v1.0.5, so a case with both folders is decided by
  // the next criterion.
  const std::string v105b = "TavekPro_v1.0.5b/tavek_v09.db";
  // The ordering cases form a ladder: each makes the earlier criteria equal, or sets them against
  // a weaker one, so that a single criterion picks the winner. Keep that balance when changing a
  // case, or it may pass for another reason.
  const Row rows[] = {
      {"the run profile subscription_test",
       [](Adoption& w) { w.lay_out(w.full("TavekPro_v1.0.5")); },
       {{"TAVEK_RUN_PROFILE", "subscription_test"}}},
      {"an empty file at DB_PATH",
       [](Adoption& w) {
         w.lay_out(w.full("TavekPro_v1.0.5"));
         // Even a file of 0 bytes counts as a database being there. The adoption must neither
         // replace it nor print anything.
         write(w.db(), "");
       }},
      {"no candidate", [](Adoption&) {}},
      {"only candidates of no quality",
       [](Adoption& w) {
         fs::create_directories(w.inst() / "TavekPro_v1.0.5");
         write(w.inst() / "TavekPro_v1.0.5" / "VERSION.txt", "");
         write(w.inst() / "TavekPro_v1.0.5" / "tavek_v09.db", "not a database");
         fs::create_directories(w.inst() / "TavekPro_v1.1.1");
         write(w.inst() / "TavekPro_v1.1.1" / "VERSION.txt", "");
         // Unlike the text file above, this is a readable database with a tenant, but its broken
         // foreign key leaves it without a quality.
         tenant_shell(w.inst() / "TavekPro_v1.1.1" / "tavek_v09.db", {"A1"});
         add_foreign_key_error(w.inst() / "TavekPro_v1.1.1" / "tavek_v09.db");
       }},
      {"the whole bundle; the owner key hash loses its line end",
       [](Adoption& w) { w.lay_out(w.full("TavekPro_v1.0.5")); },
       {},
       v105,
       8,
       2,
       "TavekPro_v1.0.5",
       OwnerHash::source,
       true},
      {"priority beats quality and companions; every folder's key competes",
       [](Adoption& w) {
         // This folder wins with 1 client and no companions against 6 clients and a full set. Only
         // the key then comes from the losing folder; its owner key hash and public address are
         // not taken.
         w.lay_out(w.bare("TavekPro_v1.0.5", 1));
         w.lay_out(w.full("TavekPro_v1.0.4", 6));
       },
       {},
       v105,
       8,
       0,
       "TavekPro_v1.0.4"},
      {"completeness beats quality",
       [](Adoption& w) {
         w.lay_out(w.full("TavekPro_v1.0.5", 1));
         EarlierInstallation b = w.full("TavekPro_v1.0.5b", 6);
         // Without its key file this folder scores 1 against 2, so its 6 clients do not help it
         // against the other folder's single one.
         b.key_file = false;
         w.lay_out(b);
       },
       {},
       v105,
       8,
       2,
       "TavekPro_v1.0.5",
       OwnerHash::source,
       true},
      {"then the newer owner key hash",
       [](Adoption& w) {
         w.lay_out(w.full("TavekPro_v1.0.5"));
         w.lay_out(w.full("TavekPro_v1.0.5b"));
         // The times differ by half a second only. If they were compared in whole seconds, both
         // would be 1000 and the search order would choose TavekPro_v1.0.5 instead.
         set_time(w.inst() / "TavekPro_v1.0.5b" / kOwnerName, 1000.5);
         // Equal database times keep that criterion from deciding this case.
         set_time(w.inst() / "TavekPro_v1.0.5" / "tavek_v09.db", 1000);
         set_time(w.inst() / "TavekPro_v1.0.5b" / "tavek_v09.db", 1000);
         set_time(w.inst() / "TavekPro_v1.0.5" / kOwnerName, 1000);
       },
       {},
       v105b,
       8,
       2,
       "TavekPro_v1.0.5b",
       OwnerHash::source,
       true},
      {"then the newer database",
       [](Adoption& w) {
         w.lay_out(w.full("TavekPro_v1.0.5"));
         w.lay_out(w.full("TavekPro_v1.0.5b"));
         for (const char* f : {"TavekPro_v1.0.5", "TavekPro_v1.0.5b"})
           set_time(w.inst() / f / kOwnerName, 1000);
         set_time(w.inst() / "TavekPro_v1.0.5" / "tavek_v09.db", 1000);
         // Again only the fraction differs, 1000.25 against 1000, while the owner files are
         // equally old.
         set_time(w.inst() / "TavekPro_v1.0.5b" / "tavek_v09.db", 1000.25);
       },
       {},
       v105b,
       8,
       2,
       "TavekPro_v1.0.5b",
       OwnerHash::source,
       true},
      {"then the search order",
       [](Adoption& w) {
         w.lay_out(w.full("TavekPro_v1.0.5"));
         w.lay_out(w.full("TavekPro_v1.0.5b"));
         for (const char* f : {"TavekPro_v1.0.5", "TavekPro_v1.0.5b"}) {
           set_time(w.inst() / f / kOwnerName, 1000);
           set_time(w.inst() / f / "tavek_v09.db", 1000);
         }
       },
       {},
       v105,
       8,
       2,
       "TavekPro_v1.0.5",
       OwnerHash::source,
       true},
      {"an owner file that holds no hash",
       [](Adoption& w) {
         const fs::path dir = w.lay_out(w.full("TavekPro_v1.0.5"));
         // Text that is not a hash costs a point, 2 to 1, and is not carried over, but the
         // database, the key and the public address still are.
         write(dir / kOwnerName, "earlier-owner-key\n");
       },
       {},
       v105,
       8,
       1,
       "TavekPro_v1.0.5",
       OwnerHash::unchanged,
       true},
      {"a key file of 31 bytes",
       [](Adoption& w) {
         const fs::path dir = w.lay_out(w.full("TavekPro_v1.0.5"));
         // One byte below the shortest accepted key: the file earns no point and is not carried
         // over. The next case shows that 32 bytes are enough.
         write(dir / kKeyName, std::string(31, 'k'));
       },
       {},
       v105,
       8,
       1,
       std::nullopt,
       OwnerHash::source,
       true},
      {"a key file of exactly 32 bytes",
       [](Adoption& w) {
         const fs::path dir = w.lay_out(w.full("TavekPro_v1.0.5"));
         write(dir / kKeyName, std::string(32, 'k'));
       },
       {},
       v105,
       8,
       2,
       "TavekPro_v1.0.5",
       OwnerHash::source,
       true},
      {"another folder's key verifies 12 of the 30 newest backups",
       [](Adoption& w) {
         EarlierInstallation a = w.full("TavekPro_v1.0.5");
         a.backups = 40;
         a.key_file = false;
         const fs::path source = w.lay_out(a);
         w.lay_out(w.full("TavekPro_v1.0.3"));
         const fs::path b = w.lay_out(w.full("TavekPro_v1.0.4"));
         // The source has no key file, so the keys of two other folders compete for its backups.
         // The rows signed again have the 12 highest ids and so fall within the 30 newest, which
         // tips the choice to TavekPro_v1.0.4.
         resign_newest(source / "tavek_v09.db", 12, b / kKeyName);
       },
       {},
       v105,
       8,
       1,
       "TavekPro_v1.0.4",
       OwnerHash::source,
       true},
      {"equal scores go to the source's own key",
       [](Adoption& w) {
         w.lay_out(w.full("TavekPro_v1.0.0"));
         w.lay_out(w.full("TavekPro_v1.0.5"));
       },
       {},
       v105,
       8,
       2,
       "TavekPro_v1.0.5",
       OwnerHash::source,
       true},
      {"two databases in one folder",
       [](Adoption& w) {
         const fs::path dir = w.lay_out(w.full("TavekPro_v1.0.5"));
         // Both databases have the same content, companions and, after the next lines, times. What
         // remains is the search order, in which the path named by the anchor comes first.
         sqlite_backup(dir / "tavek_v09.db", dir / "copy.db");
         set_time(dir / "copy.db", 1000);
         set_time(dir / "tavek_v09.db", 1000);
         w.write_anchor(json::quote((dir / "copy.db").string()));
       },
       {},
       "TavekPro_v1.0.5/copy.db",
       8,
       2,
       "TavekPro_v1.0.5",
       OwnerHash::source,
       true},
      {"no key anywhere leaves the key file as it was",
       [](Adoption& w) {
         EarlierInstallation a = w.full("TavekPro_v1.0.5");
         a.key_file = false;
         w.lay_out(a);
         // With a key file already in place, the check shows that it is kept, not merely that none
         // was created.
         write(w.base() / kKeyName, std::string(40, 'x'));
       },
       {},
       v105,
       8,
       1,
       std::nullopt,
       OwnerHash::source,
       true},
      {"TAVEK_ADMIN_KEY_HASH keeps precedence",
       [](Adoption& w) { w.lay_out(w.full("TavekPro_v1.0.5")); },
       {{"TAVEK_ADMIN_KEY_HASH", kEnvHash}},
       v105,
       8,
       2,
       "TavekPro_v1.0.5",
       OwnerHash::environment,
       true},
      {"an http publicUrl",
       [](Adoption& w) {
         const fs::path dir = w.lay_out(w.full("TavekPro_v1.0.5"));
         // The address is refused for its http scheme. The rest of the bundle is adopted as usual.
         write(dir / kRemoteName, "{\"publicUrl\": \"http://tech.example.sa\"}");
       },
       {},
       v105,
       8,
       2,
       "TavekPro_v1.0.5",
       OwnerHash::source,
       false},
      {"no publicUrl keeps this installation's file",
       [](Adoption& w) {
         const fs::path dir = w.lay_out(w.full("TavekPro_v1.0.5"));
         write(dir / kRemoteName, "{\"updatedAt\": \"2026-01-01T10:00:00\"}");
         // This installation's own address must survive when the source has none to offer.
         write(w.base() / kRemoteName, "{\"publicUrl\": \"https://mine.example.sa\"}");
       },
       {},
       v105,
       8,
       2,
       "TavekPro_v1.0.5",
       OwnerHash::source,
       false},
      {"an empty publicUrl",
       [](Adoption& w) {
         const fs::path dir = w.lay_out(w.full("TavekPro_v1.0.5"));
         write(dir / kRemoteName, "{\"publicUrl\": \"\"}");
         write(w.base() / kRemoteName, "{\"publicUrl\": \"https://mine.example.sa\"}");
       },
       {},
       v105,
       8,
       2,
       "TavekPro_v1.0.5",
       OwnerHash::source,
       false},
      {"a remote-access file holding an array",
       [](Adoption& w) {
         const fs::path dir = w.lay_out(w.full("TavekPro_v1.0.5"));
         // Valid JSON with a good address inside, but the top level is not an object, so nothing
         // is taken from it.
         write(dir / kRemoteName, "[{\"publicUrl\": \"https://tech.example.sa\"}]");
       },
       {},
       v105,
       8,
       2,
       "TavekPro_v1.0.5",
       OwnerHash::source,
       false},
      {"companions others can write are ignored",
       [](Adoption& w) {
         const fs::path dir = w.lay_out(w.full("TavekPro_v1.0.5"));
         // Write permission for the group or for others is each enough to have a companion
         // ignored. The completeness falls to 0, yet the database itself is still adopted.
         fs::permissions(dir / kOwnerName, fs::perms::group_write, fs::perm_options::add);
         fs::permissions(dir / kKeyName, fs::perms::group_write, fs::perm_options::add);
         fs::permissions(dir / kRemoteName, fs::perms::others_write, fs::perm_options::add);
       },
       {},
       v105,
       8,
       0,
       std::nullopt,
       OwnerHash::unchanged,
       false},
  };

  for (const Row& row : rows) {
    // The framework tears the fixture down once per test, not once per row, so each row resets it
    // by hand before wiping the folders. TearDown must therefore bear being called repeatedly.
    TearDown();
    fs::remove_all(root());
    fs::create_directories(base());
    row.arrange(*this);
    install(row.env);
    // The state before the adoption is read after arrange and install, since some rows put files
    // of their own into base() and the environment may set the hash in force.
    const std::optional<std::string> key_before = read(base() / kKeyName);
    const std::optional<std::string> owner_before = read(base() / kOwnerName);
    const std::optional<std::string> remote_before = read(base() / kRemoteName);
    const std::optional<std::string> db_before = read(server::config().DB_PATH);
    const std::string hash_before = security::admin_key_hash();
    const std::optional<fs::path> source = row.source ? std::optional(inst() / *row.source) : std::nullopt;
    // Measured on the source before the adoption runs, so the rows need not spell out a number
    // that depends on the database's content.
    const std::optional<std::int64_t> quality = source ? detail::candidate_db_quality(*source) : std::nullopt;

    std::ostringstream out;
    const std::optional<fs::path> adopted = adopt_previous_db_if_available(out);

    SCOPED_TRACE(row.name);
    EXPECT_EQ(adopted, source);
    EXPECT_FALSE(fs::exists(adoption_temporary_path()));
    // When nothing is adopted the call must leave no trace: no output, no marker, and the
    // database, companions and hash in force as before.
    if (!source) {
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(read(server::config().DB_PATH), db_before);
      EXPECT_EQ(read(base() / kKeyName), key_before);
      EXPECT_EQ(read(base() / kOwnerName), owner_before);
      EXPECT_EQ(read(base() / kRemoteName), remote_before);
      EXPECT_FALSE(fs::exists(base() / kMarkerName));
      EXPECT_EQ(security::admin_key_hash(), hash_before);
      continue;
    }
    // Stops the test here, because the lines below dereference the quality.
    ASSERT_TRUE(quality);
    EXPECT_EQ(out.str(), "Upgrade: adopted trusted state bundle from " + source->string() + " (priority=" +
                             std::to_string(row.priority) + ", quality=" + std::to_string(*quality) + ")\n");

    // The database: a sound, owner-only copy of the source.
    EXPECT_EQ(summarize_database(db())["quickCheck"], "ok");
    EXPECT_EQ(tenant_codes(db()), tenant_codes(*source));
    EXPECT_EQ(count(db(), "clients"), count(*source, "clients"));
    EXPECT_EQ(mode_of(db()), 0600u);

    if (row.key_from) {
      EXPECT_EQ(read(base() / kKeyName), read(inst() / *row.key_from / kKeyName));
      EXPECT_EQ(mode_of(base() / kKeyName), 0600u);
    } else {
      EXPECT_EQ(read(base() / kKeyName), key_before);
    }

    const fs::path source_owner = source->parent_path() / kOwnerName;
    // The source file may end with a line break. The carried file must hold the bare hash, so the
    // trimmed text is what both the file and the hash in force are compared with.
    const std::string source_hash = text::trim(read(source_owner).value_or(""));
    if (row.owner == OwnerHash::unchanged) {
      EXPECT_EQ(read(base() / kOwnerName), owner_before);
      EXPECT_EQ(security::admin_key_hash(), hash_before);
    } else {
      EXPECT_EQ(read(base() / kOwnerName), source_hash);
      EXPECT_EQ(mode_of(base() / kOwnerName), 0600u);
      // For the environment case the file checked above holds the source's hash while the hash in
      // force is still kEnvHash.
      EXPECT_EQ(security::admin_key_hash(), row.owner == OwnerHash::source ? source_hash : kEnvHash);
    }

    if (row.migrated) {
      // The whole text is compared, so now_iso() must give the same value here as it gave during
      // the adoption. The same holds for adoptedAt in the marker.
      EXPECT_EQ(read(base() / kRemoteName),
                json::indented({{"publicUrl", kEarlierPublicUrl}, {"updatedAt", server::now_iso()}}));
    } else {
      EXPECT_EQ(read(base() / kRemoteName), remote_before);
    }

    // The marker is compared as complete text, so a field that is added, dropped or renamed in the
    // adoption has to change here as well.
    Json marker = Json::object();
    marker["version"] = "1.1.0";
    marker["source"] = source->parent_path().string();
    marker["sourceDb"] = source->string();
    marker["sourcePriority"] = row.priority;
    marker["bundleCompleteness"] = row.completeness;
    marker["quality"] = *quality;
    marker["remoteAccessMigrated"] = row.migrated;
    marker["adoptedAt"] = server::now_iso();
    EXPECT_EQ(read(base() / kMarkerName), json::indented(marker));
  }
}

// Every failure after the choice leaves no file at DB_PATH and no temporary copy, and prints one line.
TEST_F(Adoption, AFailedAdoptionLeavesNoDatabase) {
  const char* const kFailed = "Upgrade: could not adopt previous state bundle: ";
  // Spelled out instead of asking adoption_temporary_path(), so the case that blocks this name
  // with a folder fails if the adoption starts using another one.
  const fs::path temporary = base() / ".tavek_v09.db.adopt_tmp";
  const std::string someone_else = "a database another start put here";
  // hooks replaces steps inside the adoption, while arrange prepares the folders before it starts.
  struct Case {
    const char* name;
    std::function<void(AdoptionHooks&)> hooks;
    std::function<void()> arrange;
    std::string reason;  // the failure line's reason; empty: any
    std::optional<std::string> db_after;
    // Shows how far the adoption came. The key is carried after the copy has passed its check and
    // before the database moves into place, so only the case that fails at the move leaves a key
    // behind.
    bool key_carried;
  };
  const Case cases[] = {
      {"the copy fails",
       [](AdoptionHooks& h) {
         // Nothing is written before the throw. The exception's text must reach the printed line
         // unchanged.
         h.copy_database = [](const fs::path&, const fs::path&) {
           throw std::runtime_error("no space left");
         };
       },
       [] {}, "no space left", std::nullopt, false},
      {"the copy fails its quick check",
       [](AdoptionHooks& h) {
         // The copying itself succeeds and only the copy is damaged afterwards, so the failure has
         // to come from the check on the copy. The source's bytes stay as they were.
         h.copy_database = [](const fs::path& source, const fs::path& copy) {
           sqlite_backup(source, copy);
           add_not_null_damage(copy);
         };
       },
       [] {}, "", std::nullopt, false},
      {"a folder on the temporary name", [](AdoptionHooks&) {},
       [&] { fs::create_directories(temporary / "inside"); }, "", std::nullopt, false},
      {"a database appears at DB_PATH before the move",
       [&](AdoptionHooks& h) { h.before_move = [&] { write(db(), someone_else); }; }, [] {},
       db().string() + " appeared during the adoption and was left as it is", someone_else, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(root());
    fs::create_directories(base());
    const fs::path earlier = lay_out(full("TavekPro_v1.0.5")) / "tavek_v09.db";
    // Kept to show at the end that a failed adoption has not altered the source by a single byte.
    const std::string source_bytes = *read(earlier);
    install({});
    c.arrange();
    AdoptionHooks hooks;
    c.hooks(hooks);
    std::ostringstream out;
    // A failure is reported by the empty result and the printed line; no exception may reach the
    // caller.
    EXPECT_EQ(adopt_previous_db_if_available(out, hooks), std::nullopt);
    const std::string line = out.str();
    EXPECT_EQ(line.rfind(kFailed, 0), 0u) << line;
    // Exactly one line break, so a reason spanning several lines would fail here.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    if (!c.reason.empty()) {
      EXPECT_EQ(line, kFailed + c.reason + "\n");
    }
    // Usually no file at all. In the last case it is the other start's content, which must be
    // neither overwritten nor removed.
    EXPECT_EQ(read(db()), c.db_after);
    // Only a regular file is ruled out, because one case puts a folder on this name itself.
    EXPECT_FALSE(fs::is_regular_file(temporary));
    // SQLite can create these side files next to the copy, so removing the copy alone would not be
    // enough.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      EXPECT_FALSE(fs::exists(temporary.string() + suffix)) << suffix;
    }
    // The marker records a completed adoption and must not exist after a failed one, even when the
    // key was already carried over.
    EXPECT_FALSE(fs::exists(base() / kMarkerName));
    // Files carried before the failure stay.
    EXPECT_EQ(fs::exists(base() / kKeyName), c.key_carried);
    EXPECT_EQ(read(earlier), source_bytes);
  }
}

}  // namespace
}  // namespace tavek::recovery
