// The system's gateway credential provider: the environment first, then the program folder's file,
// which is read only when it is the server user's own and closed to everyone else.
#include "server/technicians/gateway_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/program_files.h"

namespace tavek::technicians {
namespace {

// Each test gets its own temporary folder, which serves as program folder and as the parent of the
// key folder. The configuration and the key folder are set process-wide, outside the fixture, so a
// test has to install before it asks the provider for anything.
class GatewayCredentials : public ::testing::Test {
 protected:
  // The key folder is moved before the test body runs, so sealing works with keys inside the
  // temporary folder, and TearDown takes the override back before that folder goes away.
  void SetUp() override { platform::set_local_secret_key_dir(dir_.path() / "keys"); }
  void TearDown() override { platform::set_local_secret_key_dir(std::nullopt); }
  // Variables come from the given map alone, so a later call drops those of an earlier one. The
  // program folder stays the same, which keeps a written file in force across calls.
  void install(platform::Environment env = {}) {
    server::install_config(server::ServerConfig::load(env, dir_.path()));
  }
  std::filesystem::path file() const { return dir_.path() / server::program_files::TECH_GATEWAY; }
  // The mode given at creation is subject to the process umask: 0620 under a umask of 022 would
  // become 0600. The chmod afterwards makes the bits exact, whatever the umask or an existing file
  // had.
  void write(const Json& doc, mode_t mode = 0600) {
    files::write_in_place(file(), json::spaced(doc), mode);
    ::chmod(file().c_str(), mode);
  }
  files::TempDir dir_{"tavek-gwcred-"};
};

Json ids(const std::string& code, const std::string& uuid) {
  return {{"tenantCode", code}, {"tenantUuid", uuid}};
}

TEST_F(GatewayCredentials, EnvironmentThenFileMemberByMember) {
  auto provider = system_tech_gateway_credential_provider();
  install();
  EXPECT_EQ(provider->credential(), "");
  EXPECT_EQ(provider->identity(), ids("", ""));

  write({{"credential", "file-cred"}, {"tenantCode", "TV-000001"}, {"tenantUuid", "file-uuid"}});
  EXPECT_EQ(provider->credential(), "file-cred");
  EXPECT_EQ(provider->identity(), ids("TV-000001", "file-uuid"));

  // Each member is looked up by itself: the code comes from the environment while the missing uuid
  // still falls back to the file. The blanks around the token are trimmed.
  install({{"TAVEK_TECH_GATEWAY_TOKEN", " env-cred "}, {"TAVEK_TECH_GATEWAY_TENANT_CODE", "TV-000009"}});
  EXPECT_EQ(provider->credential(), "env-cred");
  EXPECT_EQ(provider->identity(), ids("TV-000009", "file-uuid"));

  ::unlink(file().c_str());
  install({{"TAVEK_TECH_GATEWAY_TENANT_CODE", "TV-000009"}, {"TAVEK_TECH_GATEWAY_TENANT_UUID", "env-uuid"}});
  EXPECT_EQ(provider->identity(), ids("TV-000009", "env-uuid"));
}

TEST_F(GatewayCredentials, AFileOthersCouldReadOrChangeIsIgnored) {
  auto provider = system_tech_gateway_credential_provider();
  install();
  Json doc = {{"credential", "file-cred"}, {"tenantCode", "TV-000001"}, {"tenantUuid", "u"}};
  // One forbidden bit at a time: group read, others' read, group write. Write access alone is
  // enough to refuse the file.
  for (mode_t mode : {0640, 0604, 0620}) {
    write(doc, mode);
    EXPECT_EQ(provider->credential(), "") << std::oct << mode;
    EXPECT_EQ(provider->identity(), ids("", "")) << std::oct << mode;
  }
  // A link to a private file is not the file itself.
  files::write_in_place(dir_.path() / "elsewhere.json", json::spaced(doc), 0600);
  ::unlink(file().c_str());
  // The target has mode 0600 and the same owner, so a check that followed the link would accept
  // it.
  ASSERT_EQ(::symlink((dir_.path() / "elsewhere.json").c_str(), file().c_str()), 0);
  EXPECT_EQ(provider->credential(), "");
  ::unlink(file().c_str());
  // Broken text counts as empty.
  files::write_in_place(file(), "{not json", 0600);
  EXPECT_EQ(provider->credential(), "");

  // The skip comes last because the checks above need no root and have already run by then.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  write(doc);
  // The mode is still 0600 here, so the owner is the one thing that can make the file refused.
  ASSERT_EQ(::chown(file().c_str(), 65534, 65534), 0);
  EXPECT_EQ(provider->credential(), "");
  EXPECT_EQ(provider->identity(), ids("", ""));
}

TEST_F(GatewayCredentials, ASealedCredentialIsOpened) {
  auto provider = system_tech_gateway_credential_provider();
  install();
  std::string sealed = platform::protect_local_secret(Json("sealed-cred"));
  ASSERT_TRUE(sealed.rfind("DPAPI:", 0) == 0);
  write({{"credential", sealed}});
  EXPECT_EQ(provider->credential(), "sealed-cred");
  // Sealed under another key: it does not open, and counts as none.
  platform::set_local_secret_key_dir(dir_.path() / "other-keys");
  // Neither the provider nor the file changed since the successful read, so the credential is
  // opened anew on each call and not kept from the last one.
  EXPECT_EQ(provider->credential(), "");
}

}  // namespace
}  // namespace tavek::technicians
