#include "server/einvoice/toolchain/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/files.h"
#include "platform/local_secret.h"
#include "server/config.h"
#include "server/store/migrations.h"
#include "server/store/security_migrations.h"
#include "tests/store/security_store_world.h"

namespace tavek::einvoice {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777;
}

class WorkspaceTest : public store::testing::SecurityStoreWorld {};

TEST_F(WorkspaceTest, TenantFolderIsCreatedOwnerOnly) {
  const fs::path dir = zatca_workspace(7);
  EXPECT_EQ(dir, server::config().ZATCA_SANDBOX_DIR / "tenant_7");
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ(zatca_workspace(7), dir);
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(WorkspaceTest, FolderThatCannotBeMadeIsAnError) {
  files::atomic_write(server::config().ZATCA_SANDBOX_DIR, "a file in the way");
  EXPECT_THROW(zatca_workspace(1), fs::filesystem_error);
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A work file already holding the bytes and mode asked for is left as it is; anything else at the
// path is replaced, never written through.
TEST_F(WorkspaceTest, WorkFileIsKeptOnlyWhenItIsExactlyWhatIsAsked) {
  const fs::path dir = zatca_workspace(3);
  const fs::path elsewhere = dir / "elsewhere.txt";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
    bool kept;
  } cases[] = {
      {"the same bytes and mode", [](const fs::path& p) { files::replace_work_file(p, "body", 0600); }, true},
      {"other bytes of the same length", [](const fs::path& p) { files::replace_work_file(p, "BODY", 0600); },
       false},
      {"a longer text", [](const fs::path& p) { files::replace_work_file(p, "body and more", 0600); }, false},
      {"another mode", [](const fs::path& p) { files::replace_work_file(p, "body", 0644); }, false},
      {"a link to the same bytes",
       [&](const fs::path& p) {
         files::replace_work_file(elsewhere, "body", 0600);
         fs::create_symlink(elsewhere, p);
       },
       false},
      {"a second name of the same bytes",
       [&](const fs::path& p) {
         files::replace_work_file(elsewhere, "body", 0600);
         fs::create_hard_link(elsewhere, p);
       },
       false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / "work.txt";
    fs::remove(p);
    fs::remove(elsewhere);
    c.plant(p);
    const ino_t before = inode_of(p);
    zatca_refresh_work_file(p, "body", 0600);
    EXPECT_EQ(inode_of(p) == before, c.kept) << c.what;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << c.what;
    EXPECT_EQ(files::read(p), "body") << c.what;
    EXPECT_EQ(mode_of(p), 0600u) << c.what;
    if (fs::exists(elsewhere)) EXPECT_EQ(files::read(elsewhere), "body") << c.what;
  }
  zatca_refresh_work_file(dir / "new.txt", "fresh");
  EXPECT_EQ(files::read(dir / "new.txt"), "fresh");
  EXPECT_EQ(mode_of(dir / "new.txt"), 0600u);
}

// The schema routine moves private keys that earlier versions left as files into protected storage.
class SandboxKeyMigrationTest : public store::testing::SecurityStoreWorld {
 protected:
  void SetUp() override {
    SecurityStoreWorld::SetUp();
    platform::set_local_secret_key_dir(dir_ / "user-config" / "tavekpro");
    saved_ = store::migration_hooks();
    store::register_security_migrations();
    install_workspace_hook();
  }
  void TearDown() override {
    store::migration_hooks() = saved_;
    platform::set_local_secret_key_dir(std::nullopt);
    SecurityStoreWorld::TearDown();
  }
  std::int64_t add_profile(const std::string& protected_key) {
    const std::int64_t id = add_tenant("TV-00000" + std::to_string(++tenants_), "");
    db().execute("INSERT INTO zatca_security_profiles(tenant_id,private_key_protected) VALUES(?,?)",
                 Json::array({id, protected_key}));
    return id;
  }
  fs::path key_file(std::int64_t tenant) {
    return server::config().ZATCA_SANDBOX_DIR / ("tenant_" + std::to_string(tenant)) / "private-key.pem";
  }
  std::string stored_key(std::int64_t tenant) {
    return db()
        .query_one("SELECT private_key_protected FROM zatca_security_profiles WHERE tenant_id=?",
                   Json::array({tenant}))
        ->at("private_key_protected");
  }

  store::MigrationHooks saved_;
  int tenants_ = 0;
};

TEST_F(SandboxKeyMigrationTest, PlaintextKeyFilesBecomeProtectedSecrets) {
  const std::string pem = "-----BEGIN EC PRIVATE KEY-----\nMHQCAQEEIA==\n-----END EC PRIVATE KEY-----\n";
  const std::int64_t fresh = add_profile("");
  const std::int64_t kept = add_profile("DPAPI:already");
  const std::int64_t no_folder = add_profile("");
  fs::create_directories(key_file(fresh).parent_path());
  files::atomic_write(key_file(fresh), pem);
  fs::create_directories(key_file(kept).parent_path());
  files::atomic_write(key_file(kept), pem);
  db().commit();

  store::init_db();

  const std::string stored = stored_key(fresh);
  EXPECT_EQ(stored.rfind("DPAPI:", 0), 0u);
  EXPECT_EQ(platform::unprotect_local_secret(stored), pem);
  EXPECT_FALSE(fs::exists(key_file(fresh)));
  EXPECT_EQ(stored_key(kept), "DPAPI:already");
  EXPECT_FALSE(fs::exists(key_file(kept)));
  EXPECT_TRUE(fs::is_directory(key_file(no_folder).parent_path()));
  EXPECT_EQ(mode_of(key_file(no_folder).parent_path()), 0700u);
}

}  // namespace
}  // namespace tavek::einvoice
