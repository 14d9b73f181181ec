// Finding the processes that hold a file open, by the file itself rather than by the name it was
// opened under.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "platform/process.h"

namespace tavek::platform {
namespace {

namespace fs = std::filesystem;

TEST(OpenFiles, HoldersAreFoundByTheFileItself) {
  files::TempDir dir("tavek-open-");
  files::write_in_place(dir / "db", "x");
  files::write_in_place(dir / "other", "y");
  fs::create_hard_link(dir / "db", dir / "second-name");
  EXPECT_TRUE(pids_holding_open({dir / "db"}).empty());

  const int fd = ::open((dir / "second-name").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pids_holding_open({dir / "missing", dir / "db"}), std::set<pid_t>{::getpid()});
  EXPECT_TRUE(pids_holding_open({dir / "other", dir / "missing"}).empty());
  ::close(fd);
  EXPECT_TRUE(pids_holding_open({dir / "db"}).empty());
  EXPECT_TRUE(pids_holding_open({}).empty());
}

}  // namespace
}  // namespace tavek::platform
