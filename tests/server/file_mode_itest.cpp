// The server's data stays with the user who runs it: what a start creates is owner-only whatever the
// umask, and what an earlier version left readable by others is narrowed, without following links
// or touching other users' files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "tests/support/program_world.h"

namespace tavek::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBannerEnd = "Press Ctrl+C to stop the local server.\n" + std::string(68, '=') + "\n";

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// Starts the server, waits for its banner and stops it with `sig`.
void run_once(const ProgramFolder& folder, int sig = SIGINT) {
  ServerProcess p(folder, folder.environment(free_port()));
  ASSERT_TRUE(p.wait_for_output(kBannerEnd)) << p.out() << p.err();
  p.signal(sig);
  p.wait_exit();
}

TEST(OwnerOnlyFiles, EverythingTheServerCreatesIsOwnerOnlyUnderAWideUmask) {
  ::umask(022);
  ProgramFolder folder;
  run_once(folder);
  run_once(folder);  // the second start finds a database and takes the pre-upgrade snapshot
  ASSERT_TRUE(fs::exists(folder / "qa_safety_snapshots"));

  std::vector<fs::path> created;
  for (auto it = fs::recursive_directory_iterator(folder.path()); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string top = fs::relative(it->path(), folder.path()).begin()->string();
    if (top == "web" || top == "home" || top == "TavekProServer") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    created.push_back(it->path());
  }
  for (const char* name :
       {"tavek_v09.db", ".tavek_security_key", ".tavek_instance_id", ".tavek_v100_preflight.json"})
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  for (const auto& p : created) EXPECT_EQ(mode_of(p) & 077, 0u) << p << " " << std::oct << mode_of(p);

  // What the installation ships keeps its modes.
  EXPECT_EQ(mode_of(folder / "web" / "client.html"), 0644u);
  EXPECT_NE(mode_of(folder / "TavekProServer") & 0055, 0u);
}

TEST(OwnerOnlyFiles, AnEarlierVersionsWideFilesAreNarrowedAtStart) {
  ::umask(022);
  ProgramFolder folder;
  // A killed server leaves its write-ahead log and shared-memory file beside the database.
  run_once(folder, SIGKILL);
  ASSERT_TRUE(fs::exists(folder / "tavek_v09.db-wal"));

  files::write_in_place(folder / "tavek_server_error.log", "[old] line\n");
  fs::create_directories(folder / "qa_safety_snapshots");
  files::write_in_place(folder / "qa_safety_snapshots" / "tavek_before_old.db", "x");
  const std::vector<fs::path> planted_files = {
      folder / "tavek_v09.db",       folder / "tavek_v09.db-wal",
      folder / "tavek_v09.db-shm",   folder / "tavek_server_error.log",
      folder / ".tavek_instance_id", folder / "qa_safety_snapshots" / "tavek_before_old.db"};
  for (const auto& p : planted_files) fs::permissions(p, fs::perms(0644));
  fs::permissions(folder / "qa_safety_snapshots", fs::perms(0755));

  // The gateway credential file is the bridge's to refuse, and a link is never followed.
  files::write_in_place(folder / ".tavek_tech_gateway.json", "{}");
  fs::permissions(folder / ".tavek_tech_gateway.json", fs::perms(0644));
  files::TempDir outside("tavek-outside-");
  files::write_in_place(outside / "target.json", "{}");
  fs::permissions(outside / "target.json", fs::perms(0644));
  fs::create_symlink(outside / "target.json", folder / ".tavek_remote_access.json");

  // Another user's file stays as it is (only root can plant one).
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    files::write_in_place(folder / "other_user_state.json", "{}");
    fs::permissions(folder / "other_user_state.json", fs::perms(0644));
    ASSERT_EQ(::chown((folder / "other_user_state.json").c_str(), 65534, 65534), 0);
  }

  run_once(folder);

  for (const auto& p : planted_files) {
    if (fs::exists(p)) {
      EXPECT_EQ(mode_of(p), 0600u) << p;
    }
  }
  EXPECT_EQ(mode_of(folder / "tavek_v09.db"), 0600u);
  EXPECT_EQ(mode_of(folder / "qa_safety_snapshots"), 0700u);
  EXPECT_EQ(mode_of(folder / ".tavek_tech_gateway.json"), 0644u);
  EXPECT_EQ(mode_of(outside / "target.json"), 0644u);
  if (as_root) {
    EXPECT_EQ(mode_of(folder / "other_user_state.json"), 0644u);
  }
}

}  // namespace
}  // namespace tavek::testing
