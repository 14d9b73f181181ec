/*
 * Exercises how security_key() settles the install key: the SHA-256 of a trimmed passphrase when
 * one is set, otherwise the SHA-256 of the key file's bytes, with a fresh file made when there is
 * none or it is too short. SecurityWorld gives each test a temporary folder and an empty cache.
 * The key is cached for the process, so a test that needs a new start must call install() or
 * reset_security_key_cache() before asking again.
 */
#include "server/security/install_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/crypto.h"
#include "base/files.h"
#include "server/config.h"
#include "tests/security/security_world.h"

namespace tavek::security {
namespace {

namespace fs = std::filesystem;

class InstallKeyTest : public testing::SecurityWorld {
 protected:
  // The fallback text is 9 bytes long, so a file that cannot be read fails the 32-byte checks
  // rather than throwing here.
  std::string file_bytes() { return files::read(key_file()).value_or("<missing>"); }
  int aside_files() {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().rfind(".tavek_security_key.invalid-", 0) == 0) ++n;
    }
    return n;
  }
};

TEST_F(InstallKeyTest, PassphraseIsTrimmedAndNoFileIsMade) {
  install("  correct horse  ");
  EXPECT_EQ(security_key(), crypto::sha256("correct horse"));
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(InstallKeyTest, BlankPassphraseFallsBackToTheFile) {
  files::atomic_write(key_file(), std::string(40, 'k'), files::kOwnerOnly);
  // Space and tab are passed on as a set passphrase and only trimming leaves nothing of them, so
  // this differs from install(""), which sets none.
  install(" \t ");
  EXPECT_EQ(security_key(), crypto::sha256(std::string(40, 'k')));
}

TEST_F(InstallKeyTest, NewKeyFileIsThirtyTwoOwnerOnlyBytes) {
  const std::string key = security_key();
  ASSERT_TRUE(fs::exists(key_file()));
  const std::string bytes = file_bytes();
  EXPECT_EQ(bytes.size(), 32u);
  EXPECT_EQ(key, crypto::sha256(bytes));
  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next start reads the same file.
  reset_security_key_cache();
  EXPECT_EQ(security_key(), key);
  EXPECT_EQ(file_bytes(), bytes);
}

TEST_F(InstallKeyTest, LongKeyFileIsUsedWholeAndKept) {
  std::string bytes(64, '\0');
  // The products run from 0 to 441 and the cast keeps the low 8 bits: i = 37 gives 259, stored as
  // 3. The bytes include a NUL at i = 0 and a newline at i = 38, so reading the file as text or
  // trimming it would change the hash.
  for (int i = 0; i < 64; ++i) bytes[i] = static_cast<char>(i * 7);
  files::atomic_write(key_file(), bytes, files::kOwnerOnly);
  EXPECT_EQ(security_key(), crypto::sha256(bytes));
  EXPECT_EQ(file_bytes(), bytes);
}

TEST_F(InstallKeyTest, CacheHoldsAcrossChanges) {
  const std::string first = security_key();
  // Neither a new key file nor a new passphrase changes the key within one process.
  files::atomic_write(key_file(), std::string(32, 'z'), files::kOwnerOnly);
  EXPECT_EQ(security_key(), first);
  // Changing a copy of the current configuration keeps the temporary paths. The fixture's
  // install() would not do here, since it also clears the cache under test.
  server::ServerConfig c = server::config();
  c.env["TAVEK_SECURITY_KEY"] = "a passphrase now";
  server::install_config(std::move(c));
  EXPECT_EQ(security_key(), first);
  // They take effect at the next start.
  reset_security_key_cache();
  // The file of 'z' bytes is valid too, so this also shows that the passphrase goes before the
  // file.
  EXPECT_EQ(security_key(), crypto::sha256("a passphrase now"));
}

TEST_F(InstallKeyTest, ShortKeyFileIsMovedAsideBeforeANewKey) {
  // 31 bytes is one short of the smallest length accepted.
  files::atomic_write(key_file(), std::string(31, 's'), files::kOwnerOnly);
  const std::string key = security_key();
  const std::string bytes = file_bytes();
  EXPECT_EQ(bytes.size(), 32u);
  EXPECT_EQ(key, crypto::sha256(bytes));
  // Must stop the test on failure: with no file moved aside, the loop below would check nothing
  // and pass.
  ASSERT_EQ(aside_files(), 1);
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    if (e.path().filename().string().rfind(".tavek_security_key.invalid-", 0) == 0) {
      EXPECT_EQ(files::read(e.path()).value_or(""), std::string(31, 's'));
    }
  }
}

TEST_F(InstallKeyTest, UnreadableKeyFileStopsWithoutReplacingIt) {
  fs::create_directory(key_file());  // a folder in the key file's place cannot be read
  EXPECT_THROW(security_key(), SecurityKeyError);
  EXPECT_TRUE(fs::is_directory(key_file()));
  EXPECT_EQ(aside_files(), 0);
  // The folder has to go before a regular file can take its name.
  fs::remove(key_file());

  if (::geteuid() != 0) {  // root reads files regardless of their mode
    files::atomic_write(key_file(), std::string(32, 'p'), 0000);
    EXPECT_THROW(security_key(), SecurityKeyError);
    // Read permission comes back only so that the test can see that the refused file still holds
    // its old bytes.
    fs::permissions(key_file(), fs::perms::owner_read);
    EXPECT_EQ(files::read(key_file()).value_or(""), std::string(32, 'p'));
  }
}

TEST_F(InstallKeyTest, KeyFileThatCannotBeWrittenStopsAndCachesNothing) {
  server::ServerConfig c = server::config();
  c.SECURITY_KEY_FILE = dir_ / "missing-folder" / ".tavek_security_key";
  server::install_config(std::move(c));
  reset_security_key_cache();
  EXPECT_THROW(security_key(), SecurityKeyError);
  // Nothing was cached: once the folder exists the key is settled and stored.
  fs::create_directory(dir_ / "missing-folder");
  // There is no cache reset before this call on purpose: a failure remembered from the throw above
  // would show up here.
  const std::string key = security_key();
  EXPECT_EQ(key, crypto::sha256(files::read(key_file()).value_or("")));
}

}  // namespace
}  // namespace tavek::security
