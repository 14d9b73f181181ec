#include "platform/app_data.h"

#include <gtest/gtest.h>

#include <string>

namespace tavek::platform {
namespace {

TEST(LocalAppDataDir, VariableThenDataHomeThenHome) {
  const struct {
    Environment env;
    std::string out;
  } cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l"},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share"},
      {{{"HOME", "/h"}}, "/h/.local/share"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_app_data_dir(c.env).string(), c.out);
  EXPECT_FALSE(local_app_data_dir({}).empty());  // the account's home folder
}

}  // namespace
}  // namespace tavek::platform
