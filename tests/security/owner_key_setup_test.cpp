// The first owner key from the command line: read twice, checked by the key change's rules, stored
// hashed as the owner key file, refused while the environment fixes the hash.
#include "server/security/owner_key_setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "base/files.h"
#include "server/config.h"
#include "server/security/owner_key.h"
#include "server/security/secrets.h"

namespace tavek::security {
namespace {

namespace fs = std::filesystem;

class SetOwnerKey : public ::testing::Test {
 protected:
  void configure(platform::Environment env) {
    server::ServerConfig c = server::ServerConfig::load(env, dir_.path());
    c.PBKDF2_ITERATIONS = 1000;
    server::install_config(std::move(c));
  }
  int run(const std::string& input) {
    std::istringstream in(input);
    out_.str("");
    err_.str("");
    return set_owner_key_command(in, out_, err_);
  }
  fs::path key_file() const { return dir_ / ".tavek_owner_auth"; }

  files::TempDir dir_{"tavek-owner-setup-"};
  std::ostringstream out_, err_;
};

TEST_F(SetOwnerKey, RulesOfTheKeyChange) {
  configure({});
  struct {
    const char* name;
    std::string input;
    std::string error;  // the start of the message on the error stream
  } cases[] = {
      {"11 characters", "kkkkkkkkkkk\nkkkkkkkkkkk\n", "مفتاح المالك الجديد يجب ألا يقل عن 12 خانة"},
      {"257 characters", std::string(257, 'k') + "\n" + std::string(257, 'k') + "\n",
       "مفتاح المالك الجديد طويل جدًا"},
      {"confirmation differs", "owner-key-one\nowner-key-two\n", "تأكيد مفتاح المالك الجديد غير مطابق"},
      {"one line only", "owner-key-one\n", "The owner key and its confirmation"},
      {"nothing", "", "The owner key and its confirmation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.input), 1) << c.name;
    EXPECT_EQ(err_.str().rfind(c.error, 0), 0u) << c.name << ": " << err_.str();
    EXPECT_FALSE(fs::exists(key_file())) << c.name;
  }
  EXPECT_EQ(run(" ١٢٣٤٥٦٧٨٩٠١٢\r\n123456789012\n"), 0) << err_.str();
  EXPECT_NE(out_.str().find(key_file().string()), std::string::npos);
  EXPECT_TRUE(admin_key_ok("123456789012"));
  EXPECT_EQ(fs::status(key_file()).permissions() & fs::perms::group_all, fs::perms::none);
  EXPECT_EQ(files::read(key_file())->find("123456789012"), std::string::npos);
}

TEST_F(SetOwnerKey, EnvironmentSources) {
  configure({{"TAVEK_ADMIN_KEY_HASH", hash_secret("env-owner-key", 1000)}});
  EXPECT_EQ(run("file-owner-key\nfile-owner-key\n"), 1);
  EXPECT_NE(err_.str().find("TAVEK_ADMIN_KEY_HASH"), std::string::npos);
  EXPECT_FALSE(fs::exists(key_file()));

  // A plain key from the environment gives way to the stored file.
  configure({{"TAVEK_ADMIN_KEY", "plain-owner-key"}});
  EXPECT_TRUE(admin_key_ok("plain-owner-key"));
  EXPECT_EQ(run("file-owner-key\nfile-owner-key\n"), 0) << err_.str();
  EXPECT_TRUE(admin_key_ok("file-owner-key"));
  EXPECT_FALSE(admin_key_ok("plain-owner-key"));
}

}  // namespace
}  // namespace tavek::security
