#include "platform/local_secret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/files.h"
#include "tests/support/refusal.h"

namespace tavek::platform {
namespace {

namespace fs = std::filesystem;

const std::string kFailurePrefix = "تعذر حماية بيانات اعتماد ZATCA محليًا عبر Windows DPAPI: ";

class LocalSecretTest : public ::testing::Test {
 protected:
  void SetUp() override { set_local_secret_key_dir(key_dir()); }
  void TearDown() override { set_local_secret_key_dir(std::nullopt); }
  fs::path key_dir() const { return dir_ / "config" / "tavekpro"; }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777;
  }
  std::string refusal(const Json& v) {
    const std::string refused = tavek::testing::message_of([&] { protect_local_secret(v); });
    return refused.empty() ? "<protected>" : refused;
  }

  files::TempDir dir_{"tavek-local-secret-"};
};

TEST_F(LocalSecretTest, RoundTripKeepsEveryByte) {
  const std::string pem =
      "-----BEGIN EC PRIVATE KEY-----\nMHQCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBnVJk5oWQJ3w2DJ1ZfoAcGBSuBBAAK\n"
      "-----END EC PRIVATE KEY-----\n";
  for (const std::string& secret : {std::string("رمز سري للفاتورة"), pem, std::string("a")}) {
    const std::string stored = protect_local_secret(secret);
    ASSERT_EQ(stored.rfind("DPAPI:", 0), 0u);
    EXPECT_TRUE(encoding::base64_decode(stored.substr(6)).has_value());
    if (secret.size() > 8) {  // not kept in the clear
      EXPECT_EQ(stored.find(secret), std::string::npos);
    }
    EXPECT_EQ(unprotect_local_secret(stored), secret);
  }
  EXPECT_NE(protect_local_secret("same"), protect_local_secret("same"));
}

TEST_F(LocalSecretTest, EmptySecrets) {
  EXPECT_EQ(protect_local_secret(""), "");
  EXPECT_EQ(protect_local_secret(Json()), "");
  EXPECT_EQ(protect_local_secret(false), "");
  EXPECT_EQ(unprotect_local_secret(""), "");
  EXPECT_EQ(unprotect_local_secret(Json()), "");
  EXPECT_FALSE(fs::exists(key_dir()));  // nothing to protect, no key made
}

TEST_F(LocalSecretTest, KeyFolderAndFileAreOwnerOnly) {
  protect_local_secret("x");
  EXPECT_EQ(mode_of(key_dir()), 0700u);
  EXPECT_EQ(mode_of(dir_ / "config"), 0700u);
  int keys = 0;
  for (const auto& e : fs::directory_iterator(key_dir())) {
    ++keys;
    EXPECT_EQ(mode_of(e.path()), 0600u);
    EXPECT_EQ(fs::file_size(e.path()), 32u);
  }
  EXPECT_EQ(keys, 1);
}

TEST_F(LocalSecretTest, BlobOfAnotherKeyDoesNotOpen) {
  const std::string stored = protect_local_secret("token-1");
  set_local_secret_key_dir(dir_ / "other-user" / "tavekpro");
  EXPECT_EQ(unprotect_local_secret(stored), "");
  EXPECT_FALSE(fs::exists(dir_ / "other-user"));  // reading never creates a key
  protect_local_secret("made under the other key");
  EXPECT_EQ(unprotect_local_secret(stored), "");
  set_local_secret_key_dir(key_dir());
  EXPECT_EQ(unprotect_local_secret(stored), "token-1");
}

TEST_F(LocalSecretTest, DamagedOrForeignBlobsGiveEmptyText) {
  std::string blob = *encoding::base64_decode(protect_local_secret("token-2").substr(6));
  blob[blob.size() / 2] ^= 0x01;
  const std::string cases[] = {
      "DPAPI:",
      "DPAPI:not base64 at all!",
      "DPAPI:" + encoding::base64_encode("plain bytes, not a blob"),
      "DPAPI:" + encoding::base64_encode(blob),
      "DEV64:%%%",
      "DEV64:" + encoding::base64_encode("\xff\xfe bad utf-8"),
  };
  for (const std::string& c : cases) EXPECT_EQ(unprotect_local_secret(c), "") << c;
}

TEST_F(LocalSecretTest, DevAndLegacyForms) {
  EXPECT_EQ(unprotect_local_secret("DEV64:" + encoding::base64_encode("مفتاح تجريبي")), "مفتاح تجريبي");
  EXPECT_EQ(unprotect_local_secret("DEV64:"), "");
  EXPECT_EQ(unprotect_local_secret("c2VjcmV0"), "c2VjcmV0");
  EXPECT_EQ(unprotect_local_secret("dpapi:AAAA"), "dpapi:AAAA");
  EXPECT_EQ(unprotect_local_secret("dev64:c2VjcmV0"), "dev64:c2VjcmV0");
}

TEST_F(LocalSecretTest, FailureWhenTheKeyFolderCannotBeMade) {
  files::atomic_write(dir_ / "config", "a file where the folder should be");
  const std::string message = refusal("secret");
  EXPECT_EQ(message.rfind(kFailurePrefix, 0), 0u) << message;
  EXPECT_GT(message.size(), kFailurePrefix.size());
  EXPECT_EQ(unprotect_local_secret("DPAPI:AAAA"), "");
}

TEST_F(LocalSecretTest, RefusesAKeyFolderOpenToOthers) {
  protect_local_secret("x");
  const std::string stored = protect_local_secret("kept");
  fs::permissions(key_dir(), fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  EXPECT_EQ(refusal("secret").rfind(kFailurePrefix, 0), 0u);
  EXPECT_EQ(unprotect_local_secret(stored), "");
  fs::permissions(key_dir(), fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& e : fs::directory_iterator(key_dir())) {
    fs::permissions(e.path(), fs::perms::others_read, fs::perm_options::add);
  }
  EXPECT_EQ(refusal("secret").rfind(kFailurePrefix, 0), 0u);
  EXPECT_EQ(unprotect_local_secret(stored), "");
}

TEST(LocalSecretKeyDir, FollowsTheConfigHomeConvention) {
  set_local_secret_key_dir(std::nullopt);
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_value = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", "/somewhere/cfg", 1);
  EXPECT_EQ(local_secret_key_dir(), fs::path("/somewhere/cfg/tavekpro"));
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(local_secret_key_dir().filename(), "tavekpro");
  EXPECT_EQ(local_secret_key_dir().parent_path().filename(), ".config");
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace tavek::platform
