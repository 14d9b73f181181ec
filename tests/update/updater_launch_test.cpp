// The channel an update start may ask for under each run profile, and where the updater program is
// found in the program folder.
#include "update/updater_launch.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"

namespace tavek::update {
namespace {

namespace fs = std::filesystem;

TEST(UpdaterLaunch, ChannelUnderEachProfile) {
  struct Case {
    Json requested;
    const char* normal;
    const char* test_profiles;  // developer and subscription_test
  } cases[] = {
      {" TEST ", "stable", "test"}, {"test", "stable", "test"},   {nullptr, "stable", "stable"},
      {"", "stable", "stable"},     {"beta", "stable", "stable"}, {"\tStable\n", "stable", "stable"},
      {5, "stable", "stable"},      {true, "stable", "stable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_channel(c.requested, "normal"), c.normal) << c.requested;
    EXPECT_EQ(update_channel(c.requested, "developer"), c.test_profiles) << c.requested;
    EXPECT_EQ(update_channel(c.requested, "subscription_test"), c.test_profiles) << c.requested;
  }
}

TEST(UpdaterLaunch, ProgramInTheUpdaterFolderFirstAndOnlyAsAFile) {
  files::TempDir dir("tavek-updater-find-");
  const fs::path base = dir.path();
  const fs::path in_updater = base / "updater" / "TavekProUpdater";
  const fs::path in_base = base / "TavekProUpdater";
  EXPECT_EQ(find_updater_program(base), std::nullopt);

  fs::create_directories(in_updater);  // a folder of that name does not count
  EXPECT_EQ(find_updater_program(base), std::nullopt);
  files::write_in_place(in_base, "#!/bin/sh\n", 0755);
  EXPECT_EQ(find_updater_program(base), in_base);

  fs::remove(in_updater);
  files::write_in_place(in_updater, "#!/bin/sh\n", 0755);
  EXPECT_EQ(find_updater_program(base), in_updater);
  // Program files carry no Windows suffix.
  fs::remove(in_updater);
  fs::remove(in_base);
  files::write_in_place(base / "TavekProUpdater.exe", "#!/bin/sh\n", 0755);
  EXPECT_EQ(find_updater_program(base), std::nullopt);
}

}  // namespace
}  // namespace tavek::update
