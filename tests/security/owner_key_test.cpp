/*
 * Exercises which owner key is accepted and how a new one is stored. admin_key_ok() goes by the
 * environment's hash first, then the key file, then the plain environment key, while
 * write_owner_auth_hash() replaces the file and returns the name of the backup it made, or "" when
 * it made none. The fixture loads a configuration over a temporary folder, and the tests write the
 * key file directly or through that call. Time is fixed because backup names are built from the
 * clock.
 */
#include "server/security/owner_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "server/config.h"
#include "server/owner_auth_file.h"
#include "server/security/secrets.h"

namespace tavek::security {
namespace {

namespace fs = std::filesystem;

// A cheap hash cost: verification reads the count from the stored value.
std::string hashed(const std::string& key) { return hash_secret(key, 1000); }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask keeps the setuid, setgid and sticky bits as well, so comparing with 0600 also proves
  // those are clear.
  return st.st_mode & 07777;
}

// Names are sorted because directory order is unspecified. With the error code, a folder that is
// missing gives an empty list instead of an exception.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class OwnerKey : public ::testing::Test {
 protected:
  void SetUp() override { load({}); }

  void load(const platform::Environment& env) {
    server::install_config(server::ServerConfig::load(env, dir_.path()));
  }
  // The path comes from the installed configuration, so load() must have run first; SetUp sees to
  // that.
  const fs::path& key_file() const { return server::config().OWNER_AUTH_FILE; }
  const fs::path& backup_dir() const { return server::config().OWNER_AUTH_BACKUP_DIR; }
  void put_key_file(const std::string& text) { files::atomic_write(key_file(), text, files::kOwnerOnly); }

  files::TempDir dir_;
  // A quarter second is exact in binary, and so is each 1.5 s step added to it, which lets the
  // backup test expect exact microseconds.
  clock::FixedClock clock_{1'766'000'000.25};
};

TEST_F(OwnerKey, PrecedenceEnvironmentHashThenFileThenPlainKey) {
  const std::string env_hash = hashed("from-env");
  const std::string file_hash = hashed("from-file");
  struct Case {
    const char* what;
    platform::Environment env;
    std::string file;  // "" for no file
    std::vector<std::pair<std::string, bool>> tries;
  };
  const std::vector<Case> cases = {
      {"environment hash wins over the file and the plain key",
       {{"TAVEK_ADMIN_KEY_HASH", env_hash}, {"TAVEK_ADMIN_KEY", "plain"}},
       file_hash,
       {{"from-env", true}, {"from-file", false}, {"plain", false}}},
      {"file wins over the plain key",
       {{"TAVEK_ADMIN_KEY", "plain"}},
       file_hash,
       {{"from-file", true}, {"plain", false}}},
      {"plain key compared exactly",
       {{"TAVEK_ADMIN_KEY", "plain"}},
       "",
       {{"plain", true}, {" plain", false}, {"plain ", false}, {"Plain", false}}},
      {"a spoiled file counts as none", {{"TAVEK_ADMIN_KEY", "plain"}}, "not a hash", {{"plain", true}}},
      {"nothing configured", {}, "", {{"", false}, {"plain", false}, {"None", false}}},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    // Clears what the previous case stored, since a leftover hash would outrank the plain key in
    // the next one.
    fs::remove(key_file(), ec);
    if (!c.file.empty()) put_key_file(c.file);
    load(c.env);
    for (const auto& [key, expected] : c.tries)
      EXPECT_EQ(admin_key_ok(key), expected) << c.what << ": " << key;
  }
  // The last case's configuration is still installed, so a null key is refused with nothing
  // configured, just as the empty text was.
  EXPECT_FALSE(admin_key_ok(nullptr));
}

TEST_F(OwnerKey, FileIsReadAgainOnEveryCheck) {
  put_key_file(hashed("first"));
  load({{"TAVEK_ADMIN_KEY", "plain"}});
  EXPECT_TRUE(admin_key_ok("first"));

  const std::string second = hashed("second");
  // Blanks and a newline around the stored hash are dropped on reading, so a file edited by hand
  // still works and admin_key_hash() gives the bare value.
  put_key_file("  " + second + "\n");
  EXPECT_TRUE(admin_key_ok("second"));
  EXPECT_FALSE(admin_key_ok("first"));
  EXPECT_EQ(security::admin_key_hash(), second);

  fs::remove(key_file());
  EXPECT_FALSE(admin_key_ok("second"));
  EXPECT_TRUE(admin_key_ok("plain"));
  // Only a hash is reported here. The result is empty although the plain key was accepted a line
  // earlier, so an empty hash does not mean that no owner key is set.
  EXPECT_EQ(security::admin_key_hash(), "");
}

TEST_F(OwnerKey, EnvironmentHashKeepsTheFileUnread) {
  const std::string env_hash = hashed("from-env");
  load({{"TAVEK_ADMIN_KEY_HASH", env_hash}});
  put_key_file(hashed("from-file"));
  // The file holds a well-formed hash of this very key, so only the environment's precedence can
  // explain the refusal.
  EXPECT_FALSE(admin_key_ok("from-file"));
  EXPECT_TRUE(admin_key_ok("from-env"));
  EXPECT_EQ(security::admin_key_hash(), env_hash);
}

TEST_F(OwnerKey, StoringTrimsOwnerOnlyAndTakesEffectAtOnce) {
  const std::string hash = hashed("new key");
  // The empty result means no backup was made, as there was no earlier key file to copy.
  EXPECT_EQ(write_owner_auth_hash(" \t" + hash + "\r\n"), "");
  EXPECT_EQ(files::read(key_file()), hash);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(security::admin_key_hash(), hash);
  EXPECT_TRUE(admin_key_ok("new key"));
  // The backup folder is not created until there is something to put in it.
  EXPECT_FALSE(fs::exists(backup_dir()));
  // No temporary file is left behind.
  for (const std::string& name : names_in(dir_.path())) EXPECT_FALSE(name.ends_with(".tmp")) << name;
}

TEST_F(OwnerKey, TextNotInStoredFormIsRefusedAndNothingWritten) {
  put_key_file(hashed("old"));
  const std::string before = *files::read(key_file());
  // The upper-case entry has the right number of parts but the wrong prefix, which shows that the
  // form is matched by exact case. Each entry must throw before the old file is touched or copied.
  for (const Json& bad : std::vector<Json>{"", "   ", "secret", "PBKDF2_SHA256$1000$aa$bb", nullptr}) {
    try {
      write_owner_auth_hash(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "صيغة مفتاح المالك المشفر غير صحيحة");
    }
  }
  EXPECT_EQ(files::read(key_file()), before);
  EXPECT_FALSE(fs::exists(backup_dir()));
  EXPECT_TRUE(admin_key_ok("old"));
}

// The first change finds no file, so seven changes make six backups, at indices 1 to 6. The limit
// of five then removes the one at index 1, which is why the expected names start at index 2.
TEST_F(OwnerKey, SevenChangesLeaveTheFiveNewestBackups) {
  std::vector<std::string> hashes;
  std::vector<std::string> backups;
  for (int i = 0; i < 7; ++i) {
    hashes.push_back(hashed("key " + std::to_string(i)));
    backups.push_back(write_owner_auth_hash(hashes.back()));
    // Moves the clock so that each backup gets its own name; two changes at the same instant would
    // build the same stamp.
    clock_.advance(1.5);
  }
  EXPECT_EQ(backups[0], "");
  // The name carries the local time of the copy to the microsecond: the second change came 1.5 s in.
  std::tm tm = clock::local_tm(1'766'000'001.75);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  EXPECT_EQ(backups[1], std::string("owner_auth_") + stamp + "_750000.bak");

  std::vector<std::string> expected(backups.begin() + 2, backups.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(backup_dir()), expected);
  // The newest backup is a byte copy of the key file that the last change replaced.
  EXPECT_EQ(files::read(backup_dir() / backups[6]), hashes[5]);
  EXPECT_EQ(mode_of(backup_dir() / backups[6]), 0600u);
  EXPECT_TRUE(admin_key_ok("key 6"));
}

TEST_F(OwnerKey, BackupsArePrunedByModificationTimeThenName) {
  fs::create_directories(backup_dir());
  // A year back puts the placed files well before anything the test writes at the real time, which
  // the fixed clock does not affect.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  auto place = [&](const std::string& name, fs::file_time_type when) {
    files::atomic_write(backup_dir() / name, "x", files::kOwnerOnly);
    fs::last_write_time(backup_dir() / name, when);
  };
  // Newest by name but oldest by time: it goes first.
  place("owner_auth_29991231_235959_999999.bak", old_time - std::chrono::hours(1));
  for (const char* name :
       {"owner_auth_20200101_000000_000001.bak", "owner_auth_20200101_000000_000002.bak",
        "owner_auth_20200101_000000_000003.bak", "owner_auth_20200101_000000_000004.bak"}) {
    place(name, old_time);
  }
  // The oldest file of all, yet it must survive: a name outside the backup pattern is neither
  // counted nor removed.
  place("notes.txt", old_time - std::chrono::hours(2));
  put_key_file(hashed("a"));
  // Gives the key file a known time, later than the placed backups, so the check on the first new
  // backup can tell a kept modification time from a fresh one.
  fs::last_write_time(key_file(), old_time + std::chrono::hours(1));

  // Five placed backups and this one make six, so one goes: the file dated an hour before the
  // rest, despite its name from 2999.
  const std::string first = write_owner_auth_hash(hashed("b"));
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(fs::exists(backup_dir() / "owner_auth_29991231_235959_999999.bak"));
  EXPECT_EQ(fs::last_write_time(backup_dir() / first), old_time + std::chrono::hours(1));

  // Without this step the second backup would get the same name as the first.
  clock_.advance(1);
  // Again six: four of equal age, the first new one and this one. The tie among the four is
  // settled by name, so the one ending in 000001 goes.
  const std::string second = write_owner_auth_hash(hashed("c"));
  ASSERT_FALSE(second.empty());
  // Among equal times the smallest name is the oldest.
  std::vector<std::string> expected = {"notes.txt",
                                       "owner_auth_20200101_000000_000002.bak",
                                       "owner_auth_20200101_000000_000003.bak",
                                       "owner_auth_20200101_000000_000004.bak",
                                       first,
                                       second};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(backup_dir()), expected);
}

TEST_F(OwnerKey, UnwritableBackupFolderDoesNotStopTheChange) {
  put_key_file(hashed("old"));
  // A regular file at the folder's path makes creating the folder fail, even for root, whom
  // permission bits would not stop.
  files::atomic_write(backup_dir(), "a file where the folder should be");
  // The empty name tells the caller that no backup exists, while the new hash is stored all the
  // same.
  EXPECT_EQ(write_owner_auth_hash(hashed("new")), "");
  EXPECT_TRUE(admin_key_ok("new"));
}

TEST_F(OwnerKey, ConcurrentChangesLeaveTheStoredHashInUse) {
  put_key_file(hashed("start"));
  std::vector<std::string> hashes;
  for (int i = 0; i < 8; ++i) hashes.push_back(hashed("k" + std::to_string(i)));
  std::vector<std::thread> threads;
  // One int per thread keeps the writes in separate memory locations. A vector<bool> packs its
  // flags into shared words, and writing those from several threads would be a data race.
  std::vector<int> failures(hashes.size(), 0);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    threads.emplace_back([&, i] {
      // An exception that left the thread's function would end the whole test program, so it is
      // turned into a flag and counted after the joins.
      try {
        write_owner_auth_hash(hashes[i]);
      } catch (...) {
        failures[i] = 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(failures.begin(), failures.end(), 1), 0);
  const std::string stored = server::read_owner_auth_hash();
  // Which thread writes last is not fixed, so any of the eight hashes will do. The starting hash
  // is not in the list, and neither is a mixture of two writes.
  EXPECT_NE(std::find(hashes.begin(), hashes.end(), stored), hashes.end());
  EXPECT_EQ(security::admin_key_hash(), stored);
}

}  // namespace
}  // namespace tavek::security
